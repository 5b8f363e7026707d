import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';
import { buildWasm } from './scripts/build-wasm.mjs';

// The rain simulation is C++; compile it before the public assets are copied.
const wasmEngine = () => ({ name: 'matrix-engine-wasm', buildStart: () => void buildWasm() });

export default defineConfig({
  plugins: [react(), wasmEngine()],
  base: '/',
  build: {
    outDir: process.env.QV_UI_OUT_DIR || 'dist',
    emptyOutDir: true,
    // Every flag stays a file of its own rather than an inlined data URL.
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 1500,
  },
  server: { port: 1420, strictPort: true },
});
