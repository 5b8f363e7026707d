import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Browser } from 'playwright-core';
import { control, launch, open, type OpenOptions, type Opened, shot } from './harness';
import { allStats, canvasOpacity, lastStats, liveListeners, noOffscreen, onPageThread, probes, sent, setHidden, watchBackground } from './matrix';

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

// The worker has 4 s to answer; a busy machine may miss that and use the
// page thread, which the probing tests cannot reach, so they load again.
async function openInWorker(o: OpenOptions = {}): Promise<Opened> {
  for (let attempt = 0; ; attempt++) {
    const p = await open(browser, { settings: { reduceMotion: false }, init: [watchBackground], ...o });
    await expect.poll(() => canvasOpacity(p.page)).toBe('1');
    if (!onPageThread(p.console) || attempt === 3) return p;
    await p.close();
  }
}

// Asks the worker where the game's targets are; the answer comes after every
// message sent before.
async function targets(o: Opened) {
  const n = probes(o.console).length;
  await o.page.evaluate(() => (window as any).__workers.at(-1).postMessage({ type: 'PROBE' }));
  await expect.poll(() => probes(o.console).length).toBeGreaterThan(n);
  return probes(o.console).at(-1)!.targets;
}

describe('animated background', () => {
  it('fades in after READY, follows theme and tunnel, pauses while hidden and ignores presses on controls', async () => {
    const o = await openInWorker();
    await expect.poll(() => lastStats(o.console)?.frames ?? 0, { timeout: 60_000 }).toBeGreaterThan(10);
    await o.page.getByTestId('splash').waitFor({ state: 'detached', timeout: 10_000 });
    await sent(o.page);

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

    // Hidden: no frames; shown again: the clocks carry on where they stopped.
    await setHidden(o.page, true);
    await targets(o); // answered after PAUSE, so every report drawn before it is in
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

  it('three target hits show ACCESS GRANTED, which goes away again', async () => {
    const o = await openInWorker();
    await o.page.getByTestId('splash').waitFor({ state: 'detached', timeout: 10_000 });
    const viewport = o.page.viewportSize()!;
    // Hidden, the rain stands still, so a target stays where the probe saw it.
    const probe = () => targets(o);
    const free = (x: number, y: number) =>
      o.page.evaluate(([x, y]) => !document.elementFromPoint(x, y)?.closest('button, a, input, textarea, label'), [x, y]);
    // The reveal lasts about 3 s: the page notes when it appeared at all and
    // when its whole text stood, so a slow round trip cannot miss it.
    await o.page.evaluate(() => {
      const w = window as unknown as { revealSeen: boolean; revealWhole: boolean };
      w.revealSeen = false;
      w.revealWhole = false;
      new MutationObserver(() => {
        const el = document.querySelector('[data-testid="hack-reveal"]');
        if (!el) return;
        w.revealSeen = true;
        if (el.textContent === '</ACCESS GRANTED/>') w.revealWhole = true;
      }).observe(document.body, { subtree: true, childList: true, characterData: true });
    });
    const revealSeen = () => o.page.evaluate(() => (window as unknown as { revealSeen: boolean }).revealSeen);
    let hits = 0;
    for (let round = 0; hits < 3 && round < 120; round++) {
      await setHidden(o.page, true);
      let aim: { x: number; y: number } | null = null;
      const all = await probe();
      for (const t of all) {
        // Alone within 64 px, so a click collects this target and no other.
        const alone = all.every((u) => u === t || Math.hypot(u.x - t.x, u.y - t.y) > 64);
        if (alone && t.x > 4 && t.x < viewport.width - 4 && t.y > 4 && t.y < viewport.height - 4 && (await free(t.x, t.y))) {
          aim = t;
          break;
        }
      }
      if (!aim) {
        // Every target is above the window or under a control: let them fall.
        await setHidden(o.page, false);
        await o.page.waitForTimeout(1000);
        continue;
      }
      await o.page.mouse.click(aim.x, aim.y);
      // A hit target starts again above the window. A click the page did not
      // take as a hit (seen once on a loaded machine) leaves the target where
      // it was: only hits count, and the next round aims again.
      const hit = await expect
        .poll(async () => (await probe()).some((t) => t.x === aim!.x && t.y === aim!.y), { timeout: 5_000 })
        .toBe(false)
        .then(
          () => true,
          () => false,
        );
      if (!hit) continue;
      hits++;
      if (hits < 3) expect(await revealSeen()).toBe(false);
    }
    expect(hits).toBe(3);
    await o.page.waitForFunction(() => (window as unknown as { revealWhole: boolean }).revealWhole, null, { timeout: 15_000 });
    if ((await o.page.getByTestId('hack-reveal').count()) > 0) await shot(o.page, 'background-access-granted');
    await o.page.getByTestId('hack-reveal').waitFor({ state: 'detached', timeout: 15_000 });
    await o.close();
  });

  it('reduce motion switched on at run time takes it all down at once; off again starts it', async () => {
    const o = await open(browser, { settings: { reduceMotion: true }, path: '/settings', init: [watchBackground] });
    const toggle = o.page.getByTestId('reduce-motion');
    await toggle.waitFor();
    expect(await o.page.locator('#matrix-canvas').count()).toBe(0);
    const kinds = ['pointerdown', 'pointermove', 'pointerup', 'keydown', 'deviceorientation', 'visibilitychange'];
    const before = new Set((await liveListeners(o.page)).map((l) => l.id));

    for (let run = 0; run < 2; run++) {
      const drawnBefore = allStats(o.console).length;
      await toggle.uncheck();
      await expect.poll(() => canvasOpacity(o.page)).toBe('1');
      await expect.poll(() => allStats(o.console).length).toBeGreaterThan(drawnBefore);
      const added = (await liveListeners(o.page)).filter((l) => !before.has(l.id) && kinds.includes(l.type));
      expect([...new Set(added.map((l) => l.type))].sort()).toEqual([...kinds].sort());

      await toggle.check();
      expect(await o.page.locator('#matrix-canvas').count()).toBe(0);
      expect(await o.page.evaluate(() => (window as any).__workers.length)).toBeGreaterThan(0);
      expect(await o.page.evaluate(() => (window as any).__terminated)).toBe(await o.page.evaluate(() => (window as any).__workers.length));
      const live = new Set((await liveListeners(o.page)).map((l) => l.id));
      expect(added.filter((l) => live.has(l.id))).toEqual([]);
      // No drawing left behind, in a worker or on the page thread.
      const frames = allStats(o.console).length;
      await sent(o.page);
      await o.page.mouse.click(270, 880);
      await o.page.keyboard.press('ArrowUp');
      await o.page.waitForTimeout(2000);
      expect(allStats(o.console).length).toBe(frames);
      expect(await sent(o.page)).toEqual([]);
    }
    await o.close();
  });

  it('a lost graphics context stops the drawing, and drawing goes on once it is back', async () => {
    // On the page thread the test can reach the renderer's context.
    const o = await open(browser, { settings: { reduceMotion: false }, init: [noOffscreen] });
    await expect.poll(() => canvasOpacity(o.page)).toBe('1');
    expect(onPageThread(o.console)).toBe(true);
    await expect.poll(() => allStats(o.console).length).toBeGreaterThan(1);
    const said = (type: string) => o.console.some((l) => l.includes(`"type":"${type}"`));
    await o.page.evaluate(() => {
      const c = document.getElementById('matrix-canvas') as HTMLCanvasElement;
      (window as any).__lose = c.getContext('webgl2')!.getExtension('WEBGL_lose_context');
      (window as any).__lose.loseContext();
    });
    await expect.poll(() => said('CONTEXT_LOST')).toBe(true);
    const drawn = allStats(o.console).length;
    await o.page.waitForTimeout(2500);
    expect(allStats(o.console).length).toBe(drawn);
    await o.page.evaluate(() => (window as any).__lose.restoreContext());
    await expect.poll(() => said('CONTEXT_RESTORED')).toBe(true);
    await expect.poll(() => allStats(o.console).length).toBeGreaterThan(drawn);
    expect(o.console.filter((l) => l.startsWith('error: [matrix]'))).toEqual([]);
    await o.close();
  });
});
