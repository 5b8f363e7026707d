const files = import.meta.glob('../../node_modules/flag-icons/flags/4x3/*.svg', {
  query: '?url',
  import: 'default',
  eager: true,
}) as Record<string, string>;

const byCode = new Map<string, string>();
for (const [path, url] of Object.entries(files)) {
  const code = path.slice(path.lastIndexOf('/') + 1, -'.svg'.length);
  byCode.set(code, url);
}

export const flagCodes = () => [...byCode.keys()];

export function flagUrl(countryCode: string): string | null {
  return byCode.get(countryCode.toLowerCase()) ?? null;
}
