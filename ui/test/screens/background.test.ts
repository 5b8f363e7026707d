import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { control, launch, open, type Opened, shot } from './harness';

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

interface Stats {
  frames: number;
  clock: number;
}
const allStats = (log: string[]): Stats[] =>
  log.filter((l) => l.includes('"type":"STATS"')).map((l) => JSON.parse(l.slice(l.indexOf('{'))));
const lastStats = (log: string[]) => allStats(log).at(-1) ?? null;

// Records what the page sends to the renderer and when workers are ended.
const spyOnWorkers = (page: Page) =>
  page.evaluate(() => {
    const w = window as any;
    w.__sent = [];
    w.__terminated = 0;
    const post = Worker.prototype.postMessage;
    Worker.prototype.postMessage = function (this: Worker, m: any, t?: any) {
      w.__sent.push(m?.type);
      return post.call(this, m, t);
    } as any;
    const term = Worker.prototype.terminate;
    Worker.prototype.terminate = function (this: Worker) {
      w.__terminated++;
      return term.call(this);
    };
  });
const sent = (page: Page): Promise<string[]> => page.evaluate(() => (window as any).__sent.splice(0));

const setHidden = (page: Page, hidden: boolean) =>
  page.evaluate((h) => {
    Object.defineProperty(document, 'hidden', { value: h, configurable: true });
    Object.defineProperty(document, 'visibilityState', { value: h ? 'hidden' : 'visible', configurable: true });
    document.dispatchEvent(new Event('visibilitychange'));
  }, hidden);

// The worker has 4 s to answer; a busy machine may miss that and use the
// page thread, which these tests cannot watch, so they load again.
async function openInWorker(): Promise<Opened> {
  for (let attempt = 0; ; attempt++) {
    const o = await open(browser, { settings: { reduceMotion: false } });
    await expect.poll(() => canvasOpacity(o.page)).toBe('1');
    if (!o.console.some((l) => l.includes('drawing on the page thread')) || attempt === 3) return o;
    await o.close();
  }
}

describe('animated background', () => {
  it('fades in after READY, follows theme and tunnel, pauses while hidden and ignores presses on controls', async () => {
    const o = await openInWorker();
    await expect.poll(() => lastStats(o.console)?.frames ?? 0).toBeGreaterThan(10);
    await o.page.waitForTimeout(1600); // the fade-in
    await shot(o.page, 'background-splash-eyes');
    await o.page.getByTestId('splash').waitFor({ state: 'detached', timeout: 10_000 });
    await shot(o.page, 'background-dark-off');
    await spyOnWorkers(o.page);

    // Presses on controls stay with the page; elsewhere they reach the rain.
    await o.page.getByRole('textbox').first().click();
    await o.page.getByTestId('theme-toggle').click();
    await o.page.mouse.click(270, 850);
    const s = await sent(o.page);
    expect(s.filter((t) => t === 'SHOCKWAVE')).toHaveLength(1);
    expect(s).toEqual(expect.arrayContaining(['THEME', 'DRAW_START', 'CLICK_TARGET', 'DRAW_END']));

    // The key sequence: one wrong key in the middle means typing it all again.
    const seq = ['ArrowUp', 'ArrowUp', 'ArrowDown', 'ArrowDown', 'ArrowLeft', 'ArrowRight', 'ArrowLeft', 'ArrowRight', 'b', 'a'];
    await o.page.mouse.click(270, 850);
    await sent(o.page);
    for (const k of [...seq.slice(0, 6), 'x', ...seq.slice(6)]) await o.page.keyboard.press(k);
    expect(await sent(o.page)).not.toContain('TRIGGER_FORMATION');
    for (const k of seq) await o.page.keyboard.press(k);
    expect((await sent(o.page)).filter((t) => t === 'TRIGGER_FORMATION' || t === 'HACK_BURST')).toEqual(['TRIGGER_FORMATION', 'HACK_BURST']);
    await o.page.waitForTimeout(1500);
    await shot(o.page, 'background-formation');

    await o.emit('status-change', { status: 'connected' });
    await expect.poll(async () => (await sent(o.page)).includes('THEME')).toBe(true);
    await o.page.waitForTimeout(1200);
    await shot(o.page, 'background-light-on');

    // Hidden: no frames; shown again: the clocks carry on where they stopped.
    await setHidden(o.page, true);
    await o.page.waitForTimeout(300);
    const before = allStats(o.console).length;
    const paused = lastStats(o.console)!;
    await o.page.waitForTimeout(2500);
    expect(allStats(o.console).length).toBe(before);
    await setHidden(o.page, false);
    await expect.poll(() => allStats(o.console).length).toBeGreaterThan(before);
    const resumed = lastStats(o.console)!;
    expect(resumed.frames).toBeGreaterThan(paused.frames);
    expect(resumed.clock - paused.clock).toBeLessThan(1.5);
    expect(o.console.filter((l) => l.includes('[matrix]') && l.startsWith('error'))).toEqual([]);
    await o.close();
  });

  it('reduce motion switched on at run time removes it at once; off again starts it', async () => {
    const o = await openInWorker();
    await spyOnWorkers(o.page);
    await o.page.evaluate(() => {
      history.pushState({}, '', '/settings');
      dispatchEvent(new PopStateEvent('popstate'));
    });
    const toggle = o.page.getByTestId('reduce-motion');
    await toggle.check();
    expect(await o.page.locator('#matrix-canvas').count()).toBe(0);
    expect(await o.page.evaluate(() => (window as any).__terminated)).toBe(1);
    await sent(o.page);
    await o.page.mouse.click(270, 880);
    expect(await sent(o.page)).toEqual([]);
    await toggle.uncheck();
    await expect.poll(() => canvasOpacity(o.page)).toBe('1');
    expect(await o.page.locator('#matrix-canvas').count()).toBe(1);
    await o.close();
  });
});
