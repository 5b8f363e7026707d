import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { config } from '../config';
import { useSettings } from '../stores/settings';
import { obtainHumanCheckToken } from './auth';
import { NetworkUnavailableError } from './errors';
import { useReachability } from './reachability';
import { runHumanCheck } from './turnstile';

const base = config.primaryBase;
const origin = new URL(base).origin;

function frame() {
  const el = document.querySelector('[data-testid="human-check"]') as HTMLElement;
  const f = el.querySelector('iframe') as HTMLIFrameElement;
  const requestId = new URL(f.src).searchParams.get('request_id')!;
  const post = (data: Record<string, unknown>, from = origin, source: Window | null = f.contentWindow) =>
    window.dispatchEvent(new MessageEvent('message', { data: { type: 'quillvane:turnstile', requestId, ...data }, origin: from, source }));
  return { el, f, requestId, post };
}

describe('human check', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    vi.useRealTimers();
    document.body.innerHTML = '';
  });

  it('frames the challenge page and shows the overlay on "interactive" or after 1.5 s', async () => {
    const p = runHumanCheck(base);
    const { el, f, post } = frame();
    expect(f.src.startsWith(`${base}/api/v1/auth/turnstile/challenge?request_id=`)).toBe(true);
    expect(f.getAttribute('sandbox')).toBe('allow-scripts allow-same-origin allow-forms');
    expect([el.style.display, el.style.zIndex]).toEqual(['none', '2147483647']);
    post({ status: 'interactive' });
    expect(el.style.display).toBe('flex');
    post({ status: 'success', token: 'tok' });
    await expect(p).resolves.toEqual({ token: 'tok' });
    expect(document.querySelector('[data-testid="human-check"]')).toBeNull();

    const q = runHumanCheck(base);
    const second = frame();
    await vi.advanceTimersByTimeAsync(1_499);
    expect(second.el.style.display).toBe('none');
    await vi.advanceTimersByTimeAsync(1);
    expect(second.el.style.display).toBe('flex');
    second.post({ status: 'disabled' });
    await expect(q).resolves.toEqual({ token: null });
  });

  it.each([
    ['expired', 'turnstile_expired'],
    ['error', 'turnstile_failed'],
  ])('"%s" fails with %s', async (status, message) => {
    const p = runHumanCheck(base);
    frame().post({ status });
    await expect(p).rejects.toThrow(message);
  });

  it('ignores messages from another origin, another window or another request', async () => {
    const p = runHumanCheck(base);
    const { post } = frame();
    post({ status: 'success', token: 'x' }, 'https://evil.example');
    post({ status: 'success', token: 'x' }, origin, window);
    post({ status: 'success', token: 'x', requestId: 'other' });
    let settled = false;
    p.catch(() => undefined).finally(() => (settled = true));
    await vi.advanceTimersByTimeAsync(9_999);
    expect(settled).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    await expect(p).rejects.toThrow('turnstile_unreachable');
  });

  it('an answered check no longer runs into the 10 s limit, only into 120 s', async () => {
    const p = runHumanCheck(base);
    frame().post({ status: 'interactive' });
    await vi.advanceTimersByTimeAsync(60_000);
    const result = expect(p).rejects.toThrow('turnstile_timeout');
    await vi.advanceTimersByTimeAsync(60_000);
    await result;
  });

  it('tries every base when no frame answers, then reads offline', async () => {
    useSettings.setState({ backendSourceMode: 'automatic' });
    const p = obtainHumanCheckToken();
    const result = expect(p).rejects.toBeInstanceOf(NetworkUnavailableError);
    await vi.advanceTimersByTimeAsync(30_000);
    await result;
    expect(useReachability.getState()).toMatchObject({ phase: 'offline', attempts: 3 });
  });

  it('closing the overlay cancels the walk and resets the state', async () => {
    const p = obtainHumanCheckToken();
    const result = expect(p).rejects.toThrow('turnstile_cancelled');
    (document.querySelector('[aria-label="Close security check"]') as HTMLButtonElement).click();
    await result;
    expect(useReachability.getState().phase).toBe('idle');
  });
});
