// Frame time of the page thread with the background off, drawn in the worker
// and drawn on the page thread, plus the renderer's own per-frame time (in low
// quality, as the software renderer gets, and forced to full quality), at
// 1920 × 1080 in one chromium run. Prints a table; the page-thread ratio
// (worker / off) is the figure that says whether the page stays free.
import { writeFileSync, mkdirSync } from 'node:fs';
import path from 'node:path';
import { afterAll, beforeAll, it } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { launch, open, type Opened } from '../test/screens/harness';
import { allStats, canvasOpacity, noOffscreen, onPageThread, strongGraphics, watchBackground } from '../test/screens/matrix';

const SECONDS = Number(process.env.QV_BENCH_SECONDS ?? 8);
const VIEWPORT = { width: 1920, height: 1080 };

let browser: Browser;
beforeAll(async () => {
  browser = await launch();
});
afterAll(async () => {
  await browser?.close();
});

interface PageFrames {
  frames: number;
  meanMs: number;
  p50Ms: number;
  p95Ms: number;
  maxMs: number;
  longTasks: number;
  longTaskMs: number;
}

// Animation-frame intervals of the page thread over `seconds`, and the long
// tasks (over 50 ms) seen meanwhile.
const pageFrames = (page: Page, seconds: number): Promise<PageFrames> =>
  page.evaluate(
    (seconds) =>
      new Promise<PageFrames>((resolve) => {
        const gaps: number[] = [];
        let longTasks = 0;
        let longTaskMs = 0;
        const obs = new PerformanceObserver((list) => {
          for (const e of list.getEntries()) {
            longTasks++;
            longTaskMs += e.duration;
          }
        });
        try {
          obs.observe({ type: 'longtask', buffered: false });
        } catch {
          /* not offered */
        }
        let last = -1;
        const end = performance.now() + seconds * 1000;
        const step = (t: number) => {
          if (last >= 0) gaps.push(t - last);
          last = t;
          if (t < end) return void requestAnimationFrame(step);
          obs.disconnect();
          gaps.sort((a, b) => a - b);
          const q = (f: number) => gaps[Math.min(gaps.length - 1, Math.floor(f * gaps.length))];
          resolve({
            frames: gaps.length,
            meanMs: gaps.reduce((a, b) => a + b, 0) / gaps.length,
            p50Ms: q(0.5),
            p95Ms: q(0.95),
            maxMs: gaps[gaps.length - 1],
            longTasks,
            longTaskMs,
          });
        };
        requestAnimationFrame(step);
      }),
    seconds,
  );

// The renderer's own figures over the same window, from its STATS reports.
function rendererFrames(log: string[], from: number) {
  const s = allStats(log).slice(from);
  if (s.length < 2) return null;
  const first = s[0];
  const last = s[s.length - 1];
  const frames = last.frames - first.frames;
  return {
    frames,
    intervalMs: frames > 0 ? (last.at - first.at) / frames : NaN,
    drawMs: s.slice(1).reduce((a, x) => a + x.drawMs, 0) / (s.length - 1),
    scale: last.scale,
  };
}

async function settle(o: Opened, background: boolean) {
  if (background) await waitFor(async () => (await canvasOpacity(o.page)) === '1', 30_000);
  await o.page.getByTestId('splash').waitFor({ state: 'detached', timeout: 30_000 });
  await o.page.waitForTimeout(2000); // past the fade-ins
}

async function waitFor(cond: () => Promise<boolean>, ms: number) {
  const end = Date.now() + ms;
  while (!(await cond())) {
    if (Date.now() > end) throw new Error('timed out');
    await new Promise((r) => setTimeout(r, 200));
  }
}

it(
  'background frame times at 1920 × 1080',
  async () => {
    const rows: Record<string, unknown>[] = [];
    const runs = [
      { name: 'off', settings: { reduceMotion: true }, init: [] as (() => void)[] },
      { name: 'worker', settings: { reduceMotion: false }, init: [watchBackground] },
      { name: 'page thread', settings: { reduceMotion: false }, init: [noOffscreen] },
      // The same worker with full quality (curved screen, lens), as on a strong card.
      { name: 'worker full', settings: { reduceMotion: false }, init: [strongGraphics, watchBackground] },
    ];
    for (const run of runs) {
      const background = run.name !== 'off';
      // A busy machine may make the worker miss its 4 s start: load again.
      let o: Opened;
      for (let attempt = 0; ; attempt++) {
        o = await open(browser, { settings: run.settings, viewport: VIEWPORT, init: run.init });
        await settle(o, background);
        if (!run.name.startsWith('worker') || !onPageThread(o.console)) break;
        await o.close();
        if (attempt === 3) throw new Error('the worker never started in time');
      }
      const from = allStats(o.console).length;
      const page = await pageFrames(o.page, SECONDS);
      const renderer = background ? rendererFrames(o.console, from) : null;
      rows.push({ run: run.name, ...page, renderer });
      await o.close();
    }
    const off = rows[0] as unknown as PageFrames;
    const worker = rows[1] as unknown as PageFrames;
    const result = {
      viewport: VIEWPORT,
      seconds: SECONDS,
      rows,
      pageRatioWorkerToOff: worker.meanMs / off.meanMs,
      pageRatioPageThreadToOff: (rows[2] as unknown as PageFrames).meanMs / off.meanMs,
    };
    const out = path.resolve(__dirname, 'out');
    mkdirSync(out, { recursive: true });
    writeFileSync(path.join(out, 'background-frames.json'), JSON.stringify(result, null, 2));
    const f = (n: unknown) => (typeof n === 'number' ? n.toFixed(1) : '-');
    console.log(
      [
        `page thread frame time at ${VIEWPORT.width}x${VIEWPORT.height}, ${SECONDS} s each (ms)`,
        'run          frames  mean   p50   p95   max  long tasks (ms) | renderer frame  draw   scale',
        ...rows.map((r: any) =>
          [
            r.run.padEnd(12),
            String(r.frames).padStart(6),
            f(r.meanMs).padStart(6),
            f(r.p50Ms).padStart(5),
            f(r.p95Ms).padStart(5),
            f(r.maxMs).padStart(5),
            `${r.longTasks} (${f(r.longTaskMs)})`.padStart(16),
            ' |',
            f(r.renderer?.intervalMs).padStart(14),
            f(r.renderer?.drawMs).padStart(6),
            (r.renderer ? String(r.renderer.scale) : '-').padStart(7),
          ].join(' '),
        ),
        `ratio of page frame time, worker / off: ${result.pageRatioWorkerToOff.toFixed(2)}`,
        `ratio of page frame time, page thread / off: ${result.pageRatioPageThreadToOff.toFixed(2)}`,
      ].join('\n'),
    );
  },
  600_000,
);
