import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Browser } from 'playwright-core';
import { control, launch, open, type OpenOptions, shot } from './harness';
import { allStats, canvasOpacity, strongGraphics, watchBackground } from './matrix';

// Software rendering on a busy machine is slow, and pages may be loaded again.
vi.setConfig({ testTimeout: 240_000 });

let browser: Browser;
beforeAll(async () => {
  browser = await launch();
});
afterAll(async () => {
  await browser?.close();
});
beforeEach(async () => {
  await control('reset');
});

// The eyes show while the splash runs: the page's timers stand still (after
// the first half second, which answers the start-up calls) until the test lets
// them go, so a slow software renderer still draws the eyes. The worker keeps
// its own time.
async function openWithEyes(o: OpenOptions) {
  const p = await open(browser, { settings: { reduceMotion: false }, pausedClock: true, ...o });
  await p.page.clock.runFor(500);
  await expect.poll(() => canvasOpacity(p.page), { timeout: 60_000 }).toBe('1');
  return p;
}

// Eye reports from the renderer once `ready` holds for one, at least `n` of them.
async function eyeReports(log: string[], n: number, ready: (eyes: number) => boolean): Promise<number[]> {
  const eyes = () => allStats(log).flatMap((s) => (s.eyes === null ? [] : [s.eyes]));
  const from = () => eyes().findIndex(ready);
  await expect.poll(() => (from() < 0 ? 0 : eyes().length - from()), { timeout: 60_000 }).toBeGreaterThanOrEqual(n);
  return eyes().slice(from());
}

describe('background look', () => {
  it.each([
    ['dark', 'idle'],
    ['light', 'idle'],
    ['dark', 'connected'],
    ['light', 'connected'],
  ] as const)('%s theme, tunnel %s: palette and eyes', async (colorScheme, status) => {
    const o = await openWithEyes({ colorScheme, bridge: { status } });
    // Connected (known once the status answer has reached the renderer): shut
    // whatever the blinking says; off: open most of the time.
    if (status === 'connected') expect((await eyeReports(o.console, 4, (e) => e === 1)).every((e) => e === 1)).toBe(true);
    else expect((await eyeReports(o.console, 3, () => true)).some((e) => e < 1)).toBe(true);
    await shot(o.page, `background-${colorScheme}-${status === 'connected' ? 'on' : 'off'}`);
    // Once the splash is over, the eyes are gone.
    await o.page.clock.resume();
    await o.page.getByTestId('splash').waitFor({ state: 'detached', timeout: 15_000 });
    const after = allStats(o.console).length;
    await expect.poll(() => allStats(o.console).length).toBeGreaterThan(after + 1);
    expect(allStats(o.console).at(-1)!.eyes).toBeNull();
    await o.close();
  });

  it.each([
    ['the software renderer', [watchBackground], { isMobile: false, isLowQuality: true, pixelScale: 1, fontSize: 16 }],
    ['a strong graphics card', [strongGraphics, watchBackground], { isMobile: false, isLowQuality: false, pixelScale: 1, fontSize: 16 }],
  ] as const)('a wide window with %s', async (_name, init, quality) => {
    const o = await openWithEyes({ init, viewport: { width: 1280, height: 800 }, bridge: { status: 'connected' } });
    const inits = await o.page.evaluate(() => (window as any).__inits);
    expect(inits.at(-1)).toMatchObject({ ...quality, eyeLine: 320 });
    await eyeReports(o.console, 3, (e) => e === 1);
    await shot(o.page, `background-wide-${quality.isLowQuality ? 'low' : 'full'}-quality`);
    await o.close();
  });
});
