import { apiRoot } from './client';

export const overlayDelayMs = 1_500;
export const reachabilityLimitMs = 10_000;
export const overallLimitMs = 120_000;

export type HumanCheckResult = { token: string | null };

let inFlight: { base: string; promise: Promise<HumanCheckResult> } | null = null;

function uuid(): string {
  // crypto.randomUUID exists only in secure contexts; the shell's plain-HTTP
  // origin may not be one.
  const c: Crypto = globalThis.crypto;
  if (typeof c.randomUUID === 'function') return c.randomUUID();
  const b = c.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = [...b].map((x) => x.toString(16).padStart(2, '0')).join('');
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

// One open check at a time: concurrent callers share it.
export function runHumanCheck(base: string): Promise<HumanCheckResult> {
  if (inFlight && inFlight.base === base) return inFlight.promise;
  const promise = openCheck(base).finally(() => {
    if (inFlight?.promise === promise) inFlight = null;
  });
  inFlight = { base, promise };
  return promise;
}

function openCheck(base: string): Promise<HumanCheckResult> {
  return new Promise((resolve, reject) => {
    const requestId = uuid();
    const url = `${apiRoot(base)}/auth/turnstile/challenge?request_id=${encodeURIComponent(requestId)}`;
    const origin = new URL(url, window.location.href).origin;

    const overlay = document.createElement('div');
    overlay.setAttribute('role', 'dialog');
    overlay.setAttribute('aria-modal', 'true');
    overlay.setAttribute('aria-label', 'Security check');
    overlay.setAttribute('data-testid', 'human-check');
    Object.assign(overlay.style, {
      position: 'fixed',
      inset: '0',
      zIndex: '2147483647',
      background: 'rgba(0,0,0,0.72)',
      display: 'none',
      alignItems: 'center',
      justifyContent: 'center',
    });
    const panel = document.createElement('div');
    Object.assign(panel.style, {
      position: 'relative',
      width: '100%',
      maxWidth: '390px',
      background: '#fff',
      borderRadius: '12px',
      padding: '12px',
      boxSizing: 'border-box',
    });
    const frame = document.createElement('iframe');
    frame.src = url;
    frame.setAttribute('sandbox', 'allow-scripts allow-same-origin allow-forms');
    frame.title = 'Security check';
    Object.assign(frame.style, { width: '100%', height: '240px', border: '0' });
    const close = document.createElement('button');
    close.type = 'button';
    close.textContent = '×';
    close.setAttribute('aria-label', 'Close security check');
    Object.assign(close.style, {
      position: 'absolute',
      top: '4px',
      right: '8px',
      border: '0',
      background: 'transparent',
      fontSize: '22px',
      cursor: 'pointer',
    });
    panel.append(frame, close);
    overlay.append(panel);
    document.body.append(overlay);

    let settled = false;
    const show = () => {
      overlay.style.display = 'flex';
    };
    const timers: ReturnType<typeof setTimeout>[] = [];
    let reachTimer: ReturnType<typeof setTimeout> | null = null;
    const settle = (ok: boolean, value: HumanCheckResult | Error) => {
      if (settled) return;
      settled = true;
      window.removeEventListener('message', onMessage);
      timers.forEach(clearTimeout);
      if (reachTimer) clearTimeout(reachTimer);
      overlay.remove();
      if (ok) resolve(value as HumanCheckResult);
      else reject(value);
    };
    const onMessage = (ev: MessageEvent) => {
      if (ev.origin !== origin || ev.source !== frame.contentWindow) return;
      const d = ev.data as Record<string, unknown> | null;
      if (!d || typeof d !== 'object' || d.type !== 'quillvane:turnstile' || d.requestId !== requestId) return;
      if (reachTimer) {
        clearTimeout(reachTimer);
        reachTimer = null;
      }
      switch (d.status) {
        case 'interactive':
          show();
          break;
        case 'disabled':
          settle(true, { token: null });
          break;
        case 'success':
          if (typeof d.token === 'string') settle(true, { token: d.token });
          break;
        case 'expired':
          settle(false, new Error('turnstile_expired'));
          break;
        case 'error':
          settle(false, new Error('turnstile_failed'));
          break;
      }
    };
    window.addEventListener('message', onMessage);
    close.addEventListener('click', () => settle(false, new Error('turnstile_cancelled')));
    timers.push(setTimeout(show, overlayDelayMs));
    reachTimer = setTimeout(() => settle(false, new Error('turnstile_unreachable')), reachabilityLimitMs);
    timers.push(setTimeout(() => settle(false, new Error('turnstile_timeout')), overallLimitMs));
  });
}
