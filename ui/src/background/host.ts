// Runs the animated background in a container: worker first, page thread as
// the fall-back, and takes everything down again on stop().
import { KeySequence } from './keys';
import { backgroundParams, weakGraphics } from './params';
import { isControl } from './pointer';

export const ASSETS_PATH = '/wasm-matrix/';
export const ENGINE_VERSION = '3.1.5';
export const READY_TIMEOUT_MS = 4000;

export interface Look {
  isVpnOn: boolean;
  isDarkMode: boolean;
  showEyes: boolean;
}
type Msg = { type: string; payload?: unknown; message?: string };
interface Renderer {
  handle(m: Msg): unknown;
}

export interface Background {
  update(look: Look): void;
  stop(): void;
}

function makeCanvas(): HTMLCanvasElement {
  const c = document.createElement('canvas');
  c.id = 'matrix-canvas';
  Object.assign(c.style, {
    position: 'absolute', inset: '0', width: '100%', height: '100%', zIndex: '0',
    pointerEvents: 'none', opacity: '0', transition: 'opacity 1.5s ease', display: 'block',
  });
  return c;
}

export function startBackground(container: HTMLElement, initial: Look, onGranted: () => void, assetsPath = ASSETS_PATH): Background {
  let look = initial;
  let sent = initial;
  let stopped = false;
  let canvas = makeCanvas();
  container.insertBefore(canvas, container.firstChild);
  let worker: Worker | null = null;
  let renderer: Renderer | null = null;
  let send: ((m: Msg) => void) | null = null;
  const cleanups: (() => void)[] = [];

  const size = () => {
    const r = container.getBoundingClientRect();
    return { width: Math.round(r.width), height: Math.round(r.height) };
  };
  const params = (width: number) =>
    backgroundParams({
      width: Math.min(width, window.innerWidth || width),
      windowHeight: window.innerHeight,
      devicePixelRatio: window.devicePixelRatio,
      cores: navigator.hardwareConcurrency,
      weak: weakGraphics(),
    });
  const initPayload = (c: HTMLCanvasElement | OffscreenCanvas) => {
    const s = size();
    return { canvas: c, ...s, ...params(s.width), ...look, assetsPath };
  };

  const onMessage = (m: Msg, ready: () => void) => {
    if (m.type === 'READY') ready();
    else if (m.type === 'ERROR') console.error(`[matrix] ${m.message}`);
    else if (m.type === 'ACCESS_GRANTED') onGranted();
    else console.debug('[matrix]', JSON.stringify(m));
  };

  const running = (post: (m: Msg) => void) => {
    if (stopped) return;
    send = post;
    canvas.style.opacity = '1';
    if (sent.isVpnOn !== look.isVpnOn || sent.isDarkMode !== look.isDarkMode || sent.showEyes !== look.showEyes) {
      sent = look;
      post({ type: 'THEME', payload: look });
    }
    wireEvents();
  };

  const tryWorker = (): Promise<boolean> =>
    new Promise((resolve) => {
      let w: Worker;
      let off: OffscreenCanvas;
      try {
        w = new Worker(`${assetsPath}matrix_worker.js?v=${ENGINE_VERSION}`, { type: 'module' });
        off = canvas.transferControlToOffscreen();
      } catch (e) {
        console.error(`[matrix] worker: ${String(e)}`);
        resolve(false);
        return;
      }
      worker = w;
      let settled = false;
      const settle = (ok: boolean) => {
        if (settled) return;
        settled = true;
        clearTimeout(timer);
        if (!ok) {
          w.terminate();
          worker = null;
        }
        resolve(ok);
      };
      const timer = setTimeout(() => {
        console.error('[matrix] worker did not answer in time');
        settle(false);
      }, READY_TIMEOUT_MS);
      w.onmessage = (e: MessageEvent<Msg>) => {
        if (!settled && e.data.type === 'ERROR') {
          console.error(`[matrix] ${e.data.message}`);
          settle(false);
          return;
        }
        onMessage(e.data, () => settle(true));
      };
      w.onerror = (e) => {
        e.preventDefault();
        console.error(`[matrix] worker failed: ${e.message || 'error'}`);
        settle(false);
      };
      w.postMessage({ type: 'INIT', payload: initPayload(off) }, [off]);
    });

  const tryPageThread = async () => {
    // The transferred canvas is gone: start over with a fresh one.
    const fresh = makeCanvas();
    const s = size();
    const ps = params(s.width).pixelScale;
    fresh.width = Math.max(1, Math.round(s.width * ps));
    fresh.height = Math.max(1, Math.round(s.height * ps));
    canvas.replaceWith(fresh);
    canvas = fresh;
    console.info('[matrix] drawing on the page thread');
    try {
      const url = `${assetsPath}matrix_worker.js?v=${ENGINE_VERSION}`;
      const mod = await import(/* @vite-ignore */ url);
      if (stopped) return;
      const r: Renderer = mod.createRenderer((m: Msg) => onMessage(m, () => running((x) => r.handle(x))));
      renderer = r;
      await r.handle({ type: 'INIT', payload: initPayload(canvas) });
    } catch (e) {
      console.error(`[matrix] page thread: ${String(e)}`);
    }
  };

  const wireEvents = () => {
    const post = (m: Msg) => send?.(m);
    const rel = (x: number, y: number) => {
      const r = container.getBoundingClientRect();
      return { x: x - r.left, y: y - r.top };
    };
    const ro = new ResizeObserver(() => {
      const s = size();
      if (s.width === 0 || s.height === 0) return;
      post({ type: 'RESIZE', payload: { ...s, ...params(s.width) } });
    });
    ro.observe(container);
    cleanups.push(() => ro.disconnect());

    const listen = <K extends keyof WindowEventMap>(target: Window | Document, name: K | string, fn: (e: any) => void) => {
      target.addEventListener(name, fn, { passive: true });
      cleanups.push(() => target.removeEventListener(name, fn));
    };
    listen(document, 'visibilitychange', () => post({ type: document.hidden ? 'PAUSE' : 'RESUME' }));
    const press = (target: EventTarget | null, x: number, y: number) => {
      if (isControl(target)) return;
      const p = rel(x, y);
      post({ type: 'SHOCKWAVE', payload: p });
      post({ type: 'DRAW_START', payload: p });
      post({ type: 'CLICK_TARGET', payload: p });
    };
    if (typeof PointerEvent === 'function') {
      listen(window, 'pointerdown', (e: PointerEvent) => press(e.target, e.clientX, e.clientY));
      listen(window, 'pointermove', (e: PointerEvent) => {
        const p = rel(e.clientX, e.clientY);
        post({ type: 'KINETIC_SWIPE', payload: p });
        post({ type: 'MOUSE_MOVE', payload: p });
      });
      listen(window, 'pointerup', () => post({ type: 'DRAW_END' }));
    } else {
      listen(window, 'touchstart', (e: TouchEvent) => {
        const t = e.touches[0];
        if (t) press(e.target, t.clientX, t.clientY);
      });
      listen(window, 'touchend', () => post({ type: 'DRAW_END' }));
    }
    listen(window, 'deviceorientation', (e: DeviceOrientationEvent) => {
      const g = Math.max(-45, Math.min(45, e.gamma ?? 0));
      post({ type: 'TILT', payload: { x: g / 45, y: 0 } });
    });
    const keys = new KeySequence();
    listen(window, 'keydown', (e: KeyboardEvent) => {
      if (!keys.press(e.key)) return;
      const s = size();
      const points = Array.from({ length: 4 }, () => ({ x: Math.random() * s.width, y: Math.random() * s.height }));
      post({ type: 'TRIGGER_FORMATION' });
      post({ type: 'HACK_BURST', payload: { points, cx: s.width / 2, cy: s.height / 2 } });
    });
  };

  void (async () => {
    const offscreen = typeof OffscreenCanvas === 'function' && typeof canvas.transferControlToOffscreen === 'function';
    if (offscreen && typeof Worker === 'function') {
      const ok = await tryWorker();
      if (stopped) return;
      if (ok) {
        const w = worker!;
        running((m) => w.postMessage(m));
        return;
      }
    }
    if (!stopped) await tryPageThread();
  })();

  return {
    update(next) {
      look = next;
      if (!send) return;
      if (next.isVpnOn === sent.isVpnOn && next.isDarkMode === sent.isDarkMode && next.showEyes === sent.showEyes) return;
      sent = next;
      send({ type: 'THEME', payload: next });
    },
    stop() {
      stopped = true;
      send = null;
      cleanups.splice(0).forEach((f) => f());
      worker?.terminate();
      worker = null;
      renderer?.handle({ type: 'DISPOSE' });
      renderer = null;
      canvas.remove();
    },
  };
}
