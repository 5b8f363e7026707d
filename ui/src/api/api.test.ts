import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { config } from '../config';
import { useSettings } from '../stores/settings';
import { getAccessToken, setSessionLostHandler } from './auth';
import { apiUrl, fetchWithFallback } from './client';
import { NetworkUnavailableError, NotSignedInError, SessionLostError } from './errors';
import { useReachability } from './reachability';
import { isTokenFresh, userIdFromToken } from './token';

const b64 = (o: unknown) => btoa(JSON.stringify(o)).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
const jwt = (payload: unknown) => `${b64({ alg: 'none' })}.${b64(payload)}.sig`;

describe('token', () => {
  const now = 1_700_000_000_000;
  it.each([
    [now / 1000 + 29, false],
    [now / 1000 + 30, false],
    [now / 1000 + 31, true],
    ['soon', false],
  ])('exp %s is fresh: %s', (exp, fresh) => {
    expect(isTokenFresh(jwt({ exp }), now)).toBe(fresh);
  });

  it('reads the user id from the first present field, and none from a broken token', () => {
    expect(userIdFromToken(jwt({ user_id: 42, uid: 'x' }))).toBe('42');
    expect(userIdFromToken(jwt({ sub: 'u-1', userId: 'y' }))).toBe('u-1');
    expect(userIdFromToken(jwt({ name: 'n' }))).toBeNull();
    expect(userIdFromToken('a.%%%.c')).toBeNull();
    expect(isTokenFresh('a.%%%.c')).toBe(false);
  });
});

// An answer of the API (JSON), or a page of a CDN or firewall in front of a
// base (HTML).
type Answer = { status: number; body?: unknown; html?: boolean } | 'stall' | 'fail';

// A fetch that answers by base: each base has a queue of answers.
function routeFetch(byBase: Record<string, Answer[]>) {
  const seen: string[] = [];
  const f = vi.fn((url: string, init: RequestInit) => {
    seen.push(url);
    const base = Object.keys(byBase).find((b) => url.startsWith(b + '/'))!;
    const a = byBase[base].length > 1 ? byBase[base].shift()! : byBase[base][0];
    if (a === 'fail') return Promise.reject(new TypeError('Failed to fetch'));
    if (a === 'stall')
      return new Promise<Response>((_, reject) =>
        init.signal?.addEventListener('abort', () => reject(init.signal!.reason ?? new Error('aborted'))),
      );
    if (a.html)
      return Promise.resolve(
        new Response(`<html><body><h1>${a.status} Forbidden</h1>Request blocked.</body></html>`, {
          status: a.status,
          headers: { 'Content-Type': 'text/html; charset=UTF-8' },
        }),
      );
    return Promise.resolve(
      new Response(JSON.stringify(a.body ?? {}), { status: a.status, headers: { 'Content-Type': 'application/json' } }),
    );
  });
  vi.stubGlobal('fetch', f);
  return seen;
}

const [primary, m1, m2] = [config.primaryBase, ...config.mirrorBases];

describe('fetchWithFallback', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    useSettings.setState({ backendSourceMode: 'automatic' });
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  it('returns the last failed answer after a stall, a 503 and a stall, with 10 s then 5 s limits', async () => {
    const seen = routeFetch({ [primary]: ['stall'], [m1]: [{ status: 503 }], [m2]: ['stall'] });
    let settled = false;
    const p = fetchWithFallback(apiUrl('/nodes?scope=org')).finally(() => (settled = true));
    await vi.advanceTimersByTimeAsync(9_999);
    expect(seen).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(seen).toEqual([`${primary}/api/v1/nodes?scope=org`, `${m1}/api/v1/nodes?scope=org`, `${m2}/api/v1/nodes?scope=org`]);
    await vi.advanceTimersByTimeAsync(4_999);
    expect(settled).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    const res = await p;
    expect(res.status).toBe(503);
    expect(useReachability.getState()).toMatchObject({ phase: 'failed', error: 'HTTP 503', attempts: 3 });
  });

  it('never touches the primary in mirror-only mode and gives the first mirror 5 s', async () => {
    useSettings.setState({ backendSourceMode: 'mirror-only' });
    const seen = routeFetch({ [primary]: [{ status: 200 }], [m1]: ['stall'], [m2]: [{ status: 200 }] });
    expect(apiUrl('/config').startsWith(m1)).toBe(true);
    const p = fetchWithFallback(apiUrl('/config'));
    await vi.advanceTimersByTimeAsync(5_000);
    expect((await p).status).toBe(200);
    expect(seen.some((u) => u.startsWith(primary))).toBe(false);
    expect(useReachability.getState().phase).toBe('reachable-mirror');
  });

  it("returns a status the caller names as the API's answer at once, with the base reachable", async () => {
    const seen = routeFetch({ [primary]: [{ status: 404 }], [m1]: [{ status: 200 }], [m2]: [{ status: 200 }] });
    const res = await fetchWithFallback(apiUrl('/org/profile'), {}, { answers: [404] });
    expect(res.status).toBe(404);
    expect(seen).toEqual([`${primary}/api/v1/org/profile`]);
    expect(useReachability.getState()).toMatchObject({ phase: 'reachable-primary', httpStatus: 404, error: null });
  });

  it('raises NetworkUnavailableError and reads offline when nothing answers', async () => {
    routeFetch({ [primary]: ['fail'], [m1]: ['fail'], [m2]: ['fail'] });
    await expect(fetchWithFallback(apiUrl('/config'))).rejects.toBeInstanceOf(NetworkUnavailableError);
    expect(useReachability.getState().phase).toBe('offline');
  });
});

describe('getAccessToken', () => {
  const lost = vi.fn();
  beforeEach(() => {
    localStorage.clear();
    lost.mockReset();
    setSessionLostHandler(lost);
    useSettings.setState({ backendSourceMode: 'automatic' });
  });
  afterEach(() => vi.unstubAllGlobals());

  const fresh = () => jwt({ sub: 'u', exp: Math.floor(Date.now() / 1000) + 3600 });

  it('answers a fresh stored token without a request, and one acquisition serves concurrent callers', async () => {
    const t = fresh();
    localStorage.setItem('quvo_token', t);
    const seen = routeFetch({ [primary]: [{ status: 500 }], [m1]: [{ status: 500 }], [m2]: [{ status: 500 }] });
    await expect(getAccessToken()).resolves.toBe(t);
    expect(seen).toHaveLength(0);

    localStorage.setItem('quvo_token', jwt({ sub: 'u', exp: 1 }));
    localStorage.setItem('quvo_refresh', 'r1');
    const next = fresh();
    routeFetch({ [primary]: [{ status: 200, body: { token: next } }], [m1]: ['fail'], [m2]: ['fail'] });
    const all = await Promise.all([getAccessToken(), getAccessToken(), getAccessToken()]);
    expect(all).toEqual([next, next, next]);
    expect(vi.mocked(fetch)).toHaveBeenCalledTimes(1);
    expect(localStorage.getItem('quvo_refresh')).toBe('r1');
  });

  it.each([[500], [408], [429]])('keeps the refresh token when refresh answers %d', async (status) => {
    localStorage.setItem('quvo_refresh', 'r1');
    localStorage.setItem('quvo_seed', 'my seed');
    routeFetch({ [primary]: [{ status }], [m1]: [{ status }], [m2]: [{ status }] });
    await expect(getAccessToken()).rejects.toBeInstanceOf(NetworkUnavailableError);
    expect(localStorage.getItem('quvo_refresh')).toBe('r1');
    expect(vi.mocked(fetch).mock.calls.every(([u]) => String(u).endsWith('/auth/refresh'))).toBe(true);
  });

  // A seed login that fails for any reason but an unknown seed must keep the
  // account: seed and tokens stay, no new account is made.
  it.each([
    ['a 503', { [primary]: [{ status: 503 }], [m1]: [{ status: 503 }], [m2]: [{ status: 503 }] }],
    ['a 429', { [primary]: [{ status: 429 }], [m1]: [{ status: 429 }], [m2]: [{ status: 429 }] }],
    ["a mirror's stray 404", { [primary]: ['fail'], [m1]: ['fail'], [m2]: [{ status: 404 }] }],
    ['no answer at all', { [primary]: ['fail'], [m1]: ['fail'], [m2]: ['fail'] }],
  ] as [string, Record<string, Answer[]>][])('seed login answered with %s keeps the account', async (_, answers) => {
    localStorage.setItem('quvo_seed', 'my seed');
    localStorage.setItem('quvo_token', jwt({ sub: 'u', exp: 1 }));
    const seen = routeFetch(answers);
    await expect(getAccessToken()).rejects.toBeInstanceOf(NetworkUnavailableError);
    expect(localStorage.getItem('quvo_seed')).toBe('my seed');
    expect(localStorage.getItem('quvo_token')).not.toBeNull();
    expect(lost).not.toHaveBeenCalled();
    expect(seen.some((u) => u.includes('/auth/seed/generate'))).toBe(false);
  });

  // A front refusing the primary says nothing about the seed: the mirrors
  // are asked, and the one that answers signs the user in.
  it.each([
    ['a CDN page answered 403', { status: 403, html: true }],
    ["the API's own 403", { status: 403, body: { error: 'forbidden' } }],
    ['a 401 page that is not the API\'s JSON', { status: 401, html: true }],
  ] as [string, Answer][])('with %s at the primary, the seed signs in at a mirror', async (_, front) => {
    localStorage.setItem('quvo_seed', 'my seed');
    const token = fresh();
    const seen = routeFetch({ [primary]: [front], [m1]: [{ status: 200, body: { token, refresh_token: 'r2' } }], [m2]: ['fail'] });
    await expect(getAccessToken()).resolves.toBe(token);
    expect(seen).toEqual([`${primary}/api/v1/auth/seed/login`, `${m1}/api/v1/auth/seed/login`]);
    expect(localStorage.getItem('quvo_seed')).toBe('my seed');
    expect(lost).not.toHaveBeenCalled();
  });

  // Refusals that are not the service's word on the seed keep the account,
  // even when every base gives one.
  it.each([
    ['a CDN 403 everywhere', { status: 403, html: true }],
    ["the API's 403 everywhere", { status: 403 }],
    ["the API's 400 (a stored seed is no malformed text)", { status: 400 }],
  ] as [string, Answer][])('%s keeps the seed and makes no account', async (_, answer) => {
    localStorage.setItem('quvo_seed', 'my seed');
    const seen = routeFetch({ [primary]: [answer], [m1]: [answer], [m2]: [answer] });
    await expect(getAccessToken()).rejects.toBeInstanceOf(NetworkUnavailableError);
    expect(localStorage.getItem('quvo_seed')).toBe('my seed');
    expect(lost).not.toHaveBeenCalled();
    expect(seen.some((u) => u.includes('/auth/seed/generate'))).toBe(false);
    expect(document.querySelector('[aria-label="Security check"]')).toBeNull();
  });

  // The service's 401 says it knows no account with this seed: the session
  // is lost, with the refused seed handed on, and no account is made.
  it('a seed the service calls unknown ends the session without a new account', async () => {
    localStorage.setItem('quvo_seed', 'gone seed');
    const seen = routeFetch({
      [primary]: [{ status: 403, html: true }],
      [m1]: [{ status: 401, body: { error: 'unknown seed' } }],
      [m2]: [{ status: 200, body: { token: fresh() } }],
    });
    await expect(getAccessToken()).rejects.toBeInstanceOf(SessionLostError);
    expect(lost).toHaveBeenCalledTimes(1);
    expect(lost).toHaveBeenCalledWith({ refusedSeed: 'gone seed' });
    expect(seen).toEqual([`${primary}/api/v1/auth/seed/login`, `${m1}/api/v1/auth/seed/login`]);
    expect(document.querySelector('[aria-label="Security check"]')).toBeNull();
  });

  it('with nothing stored, a token is no reason to make an account', async () => {
    const seen = routeFetch({ [primary]: [{ status: 200 }], [m1]: [{ status: 200 }], [m2]: [{ status: 200 }] });
    await expect(getAccessToken()).rejects.toBeInstanceOf(NotSignedInError);
    expect(seen).toEqual([]);
    expect(lost).not.toHaveBeenCalled();
  });

  it('a refresh token the service refuses, with no seed, ends the session without a new account', async () => {
    localStorage.setItem('quvo_refresh', 'r-old');
    const seen = routeFetch({ [primary]: [{ status: 401, body: { error: 'bad refresh token' } }], [m1]: ['fail'], [m2]: ['fail'] });
    await expect(getAccessToken()).rejects.toBeInstanceOf(SessionLostError);
    expect(lost).toHaveBeenCalledWith({ refusedSeed: null });
    expect(seen.some((u) => u.includes('/auth/seed/generate'))).toBe(false);
  });
});
