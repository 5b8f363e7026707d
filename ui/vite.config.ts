import { defineConfig, loadEnv, type Plugin } from 'vite';
import react from '@vitejs/plugin-react';
import { buildWasm } from './scripts/build-wasm.mjs';
import { buildRecord, resolveBuildSettings } from './src/build-settings';

// The rain simulation is C++; compile it before the public assets are copied.
const wasmEngine = () => ({ name: 'matrix-engine-wasm', buildStart: () => void buildWasm() });

// build-settings.json: the account API bases this build's page uses, from
// the same VITE_* values the page reads, for the desktop program's policy.
const buildSettingsRecord = (env: Record<string, string>): Plugin => ({
  name: 'quillvane-build-settings',
  apply: 'build',
  generateBundle() {
    this.emitFile({ type: 'asset', fileName: 'build-settings.json', source: buildRecord(resolveBuildSettings(env)) });
  },
});

export default defineConfig(({ mode }) => ({
  plugins: [react(), wasmEngine(), buildSettingsRecord(loadEnv(mode, process.cwd(), 'VITE_'))],
  base: '/',
  build: {
    outDir: process.env.QV_UI_OUT_DIR || 'dist',
    emptyOutDir: true,
    // Every flag stays a file of its own rather than an inlined data URL.
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 1500,
  },
  server: { port: 1420, strictPort: true },
}));
