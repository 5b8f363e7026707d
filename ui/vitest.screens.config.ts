import { availableParallelism } from 'node:os';
import { defineConfig } from 'vitest/config';

// Each file drives a browser of its own that draws the animated screens with
// software WebGL: on two cores, four of them at once starved each other's
// frames and the timed screens failed; one browser per two cores passes.
const browsers = Math.max(1, Math.min(4, Math.floor(availableParallelism() / 2)));

export default defineConfig({
  test: {
    environment: 'node',
    include: ['test/screens/**/*.test.ts'],
    globalSetup: ['test/screens/global-setup.ts'],
    // Files run side by side: each has its own browser and page origin, and
    // the mock keeps one tenant per origin.
    maxWorkers: browsers,
    testTimeout: 60_000,
    // The machine may be busy: waits are generous, failures still fail.
    expect: { poll: { timeout: 15_000 } },
    hookTimeout: 60_000,
  },
});
