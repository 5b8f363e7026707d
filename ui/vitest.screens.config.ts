import { defineConfig } from 'vitest/config';

export default defineConfig({
  test: {
    environment: 'node',
    include: ['test/screens/**/*.test.ts'],
    globalSetup: ['test/screens/global-setup.ts'],
    // Files run side by side: each has its own browser and page origin, and
    // the mock keeps one tenant per origin.
    maxWorkers: 4,
    testTimeout: 60_000,
    // The machine may be busy: waits are generous, failures still fail.
    expect: { poll: { timeout: 15_000 } },
    hookTimeout: 60_000,
  },
});
