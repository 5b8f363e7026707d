import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { control, launch, open } from './harness';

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

const canvasOpacity = (page: Page) =>
  page.evaluate(() => {
    const c = document.getElementById('matrix-canvas');
    return c ? (c as HTMLElement).style.opacity : null;
  });

describe('animated background failures', () => {
  it('a broken engine module leaves the background empty and the page working', async () => {
    const o = await open(browser, { settings: { reduceMotion: false } });
    await o.page.route('**/wasm-matrix/matrix_engine.js*', (r) => r.fulfill({ status: 404, body: 'gone' }));
    o.console.length = 0;
    await o.page.reload();
    // The worker reports the failure (or misses its 4 s); the page thread then fails the same way.
    const pageThread = () => o.console.findIndex((l) => l.includes('drawing on the page thread'));
    const pageThreadFailures = () =>
      pageThread() < 0 ? -1 : o.console.slice(pageThread() + 1).filter((l) => l.startsWith('error') && l.includes('WASM load failed: ')).length;
    await expect.poll(pageThreadFailures).toBe(1);
    expect(await canvasOpacity(o.page)).toBe('0');
    await o.page.getByTestId('splash').waitFor({ state: 'detached', timeout: 10_000 });
    await o.page.getByRole('button', { name: 'Continue anonymously' }).click({ trial: true });
    await o.close();
  });
});
