import { defineConfig } from 'vitest/config';

export default defineConfig({
  test: {
    environment: 'node',
    include: ['test/screens/**/*.test.ts'],
    globalSetup: ['test/screens/global-setup.ts'],
    // One browser and one mock shared by all files: run them one at a time.
    fileParallelism: false,
    testTimeout: 60_000,
    hookTimeout: 60_000,
  },
});
