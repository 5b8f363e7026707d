import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import type { Browser } from 'playwright-core';
import { control, launch, open } from './harness';
import { canvasOpacity } from './matrix';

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


describe('animated background failures', () => {
  it.each([
    ['loader', '**/wasm-matrix/matrix_engine.js*', /WASM load failed: .*matrix_engine\.js/],
    ['module', '**/wasm-matrix/matrix_engine_bg.wasm*', /WASM load failed: 404 .*matrix_engine_bg\.wasm/],
  ])('a broken engine %s leaves the background empty and the page working', async (_what, url, cause) => {
    const o = await open(browser, { settings: { reduceMotion: false } });
    await o.page.route(url, (r) => r.fulfill({ status: 404, body: 'gone' }));
    o.console.length = 0;
    await o.page.reload();
    // The worker reports the failure with its cause (or misses its 4 s on a
    // busy machine); the page thread is tried next and fails the same way.
    const pageThread = () => o.console.findIndex((l) => l.includes('drawing on the page thread'));
    const errors = (from: number, to?: number) => o.console.slice(from, to).filter((l) => l.startsWith('error: [matrix]'));
    await expect.poll(() => (pageThread() < 0 ? 0 : errors(pageThread()).filter((l) => cause.test(l)).length)).toBe(1);
    expect(errors(0, pageThread()).some((l) => cause.test(l) || l.includes('did not answer in time'))).toBe(true);
    expect(await canvasOpacity(o.page)).toBe('0');
    await o.page.getByTestId('splash').waitFor({ state: 'detached', timeout: 15_000 });
    await o.page.getByRole('button', { name: 'Continue anonymously' }).click({ trial: true });
    await o.close();
  });
});
