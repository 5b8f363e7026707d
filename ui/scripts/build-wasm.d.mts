export const wasmSource: string;
export const wasmOut: string;
export function buildWasm(out?: string): string;
