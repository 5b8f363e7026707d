// Helpers of the background screen tests and the frame-time bench.
import type { Page } from 'playwright-core';

export interface Stats {
  at: number; // the renderer's time of the report, ms
  frames: number;
  clock: number;
  scale: number;
  drawMs: number;
  eyes: number | null;
}

export const canvasOpacity = (page: Page) =>
  page.evaluate(() => {
    const c = document.getElementById('matrix-canvas');
    return c ? (c as HTMLElement).style.opacity : null;
  });

// Diagnostic messages of the renderer, as the page logs them.
const logged = <T>(log: string[], type: string): T[] =>
  log.filter((l) => l.includes(`"type":"${type}"`)).map((l) => JSON.parse(l.slice(l.indexOf('{'))));
export const allStats = (log: string[]) => logged<Stats>(log, 'STATS');
export const lastStats = (log: string[]) => allStats(log).at(-1) ?? null;
export const probes = (log: string[]) => logged<{ targets: { x: number; y: number }[] }>(log, 'PROBE');
export const onPageThread = (log: string[]) => log.some((l) => l.includes('drawing on the page thread'));

// Init script: records the workers the page makes, what it sends them (INIT
// without its canvas), which it ends, and the listeners on window and document.
export function watchBackground(): void {
  if (window !== window.top) return;
  const w = window as any;
  w.__workers = [];
  w.__sent = [];
  w.__inits = [];
  w.__terminated = 0;
  w.__listeners = [];
  let nextId = 0;
  const W = window.Worker;
  w.Worker = class extends W {
    constructor(url: string | URL, opts?: WorkerOptions) {
      super(url, opts);
      w.__workers.push(this);
    }
  };
  const post = W.prototype.postMessage;
  W.prototype.postMessage = function (this: Worker, m: any, t?: any) {
    w.__sent.push(m?.type);
    if (m?.type === 'INIT') w.__inits.push({ ...m.payload, canvas: undefined });
    return post.call(this, m, t);
  } as any;
  const term = W.prototype.terminate;
  W.prototype.terminate = function (this: Worker) {
    w.__terminated++;
    return term.call(this);
  };
  const add = EventTarget.prototype.addEventListener;
  const remove = EventTarget.prototype.removeEventListener;
  EventTarget.prototype.addEventListener = function (this: EventTarget, type: string, fn: any, o?: any) {
    if ((this === window || this === document) && fn) w.__listeners.push({ id: nextId++, on: this, type, fn });
    return add.call(this, type, fn, o);
  };
  EventTarget.prototype.removeEventListener = function (this: EventTarget, type: string, fn: any, o?: any) {
    const i = w.__listeners.findIndex((l: any) => l.on === this && l.type === type && l.fn === fn);
    if (i >= 0) w.__listeners.splice(i, 1);
    return remove.call(this, type, fn, o);
  };
}

export const sent = (page: Page): Promise<string[]> => page.evaluate(() => (window as any).__sent.splice(0));
export const liveListeners = (page: Page): Promise<{ id: number; type: string }[]> =>
  page.evaluate(() => (window as any).__listeners.map((l: any) => ({ id: l.id, type: l.type })));

export const setHidden = (page: Page, hidden: boolean) =>
  page.evaluate((h) => {
    Object.defineProperty(document, 'hidden', { value: h, configurable: true });
    Object.defineProperty(document, 'visibilityState', { value: h ? 'hidden' : 'visible', configurable: true });
    document.dispatchEvent(new Event('visibilitychange'));
  }, hidden);

// Init script: no offscreen canvases, so the renderer runs on the page thread.
export function noOffscreen(): void {
  delete (HTMLCanvasElement.prototype as any).transferControlToOffscreen;
}

// Init script: reports a strong graphics card and enough cores, so the page
// picks full quality.
export function strongGraphics(): void {
  const get = WebGL2RenderingContext.prototype.getParameter;
  WebGL2RenderingContext.prototype.getParameter = function (this: WebGL2RenderingContext, p: number) {
    return p === 0x9246 ? 'ANGLE (NVIDIA, NVIDIA GeForce RTX 3060 Direct3D11)' : get.call(this, p);
  };
  Object.defineProperty(navigator, 'hardwareConcurrency', { value: 8 });
}
