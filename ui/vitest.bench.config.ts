import { defineConfig } from 'vitest/config';

// Browser benches: run on their own (npm run bench), never in the test suites.
export default defineConfig({
  test: {
    environment: 'node',
    include: ['bench/**/*.run.ts'],
    globalSetup: ['test/screens/global-setup.ts'],
    maxWorkers: 1,
    testTimeout: 600_000,
    hookTimeout: 120_000,
  },
});
