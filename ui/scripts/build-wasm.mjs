// Compiles the rain simulation to WebAssembly with Debian's clang and wasm-ld.
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const ui = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
export const wasmSource = path.join(ui, 'wasm/matrix_engine.cpp');
export const wasmOut = path.join(ui, 'public/wasm-matrix/matrix_engine_bg.wasm');

export function buildWasm(out = wasmOut) {
  mkdirSync(path.dirname(out), { recursive: true });
  execFileSync(
    process.env.QV_CLANG ?? 'clang++',
    [
      '--target=wasm32', '-std=c++2b', '-O2', '-nostdlib', '-fno-exceptions', '-fno-rtti', '-fno-builtin',
      '-Wall', '-Wextra', '-Werror', '-fuse-ld=lld',
      '-Wl,--no-entry', '-Wl,--export=__heap_base', '-Wl,--strip-all',
      '-o', out, wasmSource,
    ],
    { stdio: 'inherit' },
  );
  return out;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) buildWasm(process.argv[2]);
