import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import type { Browser } from 'playwright-core';
import { control, launch, open } from './harness';
import { canvasOpacity } from './matrix';

let browser: Browser;
beforeAll(async () => {
  browser = await launch(['--disable-software-rasterizer']);
});
afterAll(async () => {
  await browser?.close();
});
beforeEach(async () => {
  await control('reset');
});

// With the GPU already off, no software rasteriser leaves no WebGL at all,
// in workers too (--disable-webgl still lets a worker's offscreen canvas have it).
describe('animated background without WebGL2', () => {
  it('stays empty and leaves the page working', async () => {
    const o = await open(browser, { settings: { reduceMotion: false } });
    const failure = 'WebGL2 context creation failed (getContext returned null)';
    const pageThread = () => o.console.findIndex((l) => l.includes('drawing on the page thread'));
    // The worker reports it (unless a busy machine made it miss its 4 s),
    // then the page thread finds the same.
    await expect.poll(() => pageThread()).toBeGreaterThanOrEqual(0);
    const errors = (from: number, to?: number) => o.console.slice(from, to).filter((l) => l.startsWith('error'));
    await expect.poll(() => errors(pageThread()).filter((l) => l.includes(failure)).length).toBe(1);
    expect(errors(0, pageThread()).some((l) => l.includes(failure) || l.includes('did not answer in time'))).toBe(true);
    expect(await canvasOpacity(o.page)).toBe('0');
    await o.page.getByTestId('splash').waitFor({ state: 'detached', timeout: 15_000 });
    await o.page.getByRole('button', { name: 'Continue anonymously' }).click({ trial: true });
    await o.page.getByTestId('theme-toggle').click();
    await expect.poll(() => o.page.evaluate(() => document.documentElement.className)).not.toContain('dark');
    expect(await canvasOpacity(o.page)).toBe('0');
    await o.close();
  });
});
