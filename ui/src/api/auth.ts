import { keys, storage } from '../lib/storage';
import { apiUrl, backendBases, type FallbackOptions, fetchWithFallback, readJson } from './client';
import { ApiStatusError, NetworkUnavailableError, NotSignedInError, SeedAlreadyExistsError, SessionLostError } from './errors';
import { ReachabilitySequence, resetReachability } from './reachability';
import { useSettings } from '../stores/settings';
import { isTokenFresh } from './token';
import { runHumanCheck } from './turnstile';

// What the session-lost handler learns: the seed the account service
// refused, when a refused seed ended the session.
export interface SessionLoss {
  refusedSeed: string | null;
}

let sessionLostHandler: ((loss: SessionLoss) => void) | null = null;
export function setSessionLostHandler(h: ((loss: SessionLoss) => void) | null): void {
  sessionLostHandler = h;
}
function sessionLost(loss: SessionLoss): void {
  try {
    sessionLostHandler?.(loss);
  } catch (e) {
    console.error('session-lost handler failed:', e);
  }
}

const json = (body?: unknown): RequestInit => ({
  method: 'POST',
  headers: { 'Content-Type': 'application/json' },
  body: body === undefined ? undefined : JSON.stringify(body),
});

export function storeTokens(answer: Record<string, unknown>): string {
  const token = answer.token;
  if (typeof token !== 'string' || !token) throw new Error('answer without token');
  storage.set(keys.token, token);
  if (typeof answer.refresh_token === 'string' && answer.refresh_token) storage.set(keys.refresh, answer.refresh_token);
  return token;
}

// Refresh and seed login stop at statuses that say nothing about the
// credential: the server or the path to it is in trouble, so keep everything.
const transientStatus = (s: number) => s >= 500 || s === 408 || s === 429;

async function refresh(refreshToken: string): Promise<string | null> {
  const res = await fetchWithFallback(apiUrl('/auth/refresh'), json({ refresh_token: refreshToken }));
  if (res.ok) return storeTokens(await readJson(res));
  if (transientStatus(res.status)) throw new NetworkUnavailableError(new Error(`refresh HTTP ${res.status}`));
  storage.remove(keys.refresh);
  return null;
}

type SeedLogin = { token: string } | { refused: 'unknown' | 'malformed' };

// Only the account service's own JSON answer speaks about the seed: 401 says
// it knows no account with this seed (never issued, replaced or deleted), 400
// that the text is no seed at all. A 403, or any answer that is not the API's
// JSON (a CDN's or firewall's page in front of a base), says nothing about the
// seed, so the next base is asked.
function seedVerdict(res: Response): 'unknown' | 'malformed' | null {
  const json = (res.headers.get('Content-Type') ?? '').toLowerCase().startsWith('application/json');
  if (!json) return null;
  return res.status === 401 ? 'unknown' : res.status === 400 ? 'malformed' : null;
}

export async function seedLogin(seed: string): Promise<SeedLogin> {
  const res = await fetchWithFallback(apiUrl('/auth/seed/login'), json({ seed }), { isAnswer: (r) => seedVerdict(r) !== null });
  if (res.ok) return { token: storeTokens(await readJson(res)) };
  const verdict = seedVerdict(res);
  if (verdict) {
    await res.body?.cancel().catch(() => undefined);
    return { refused: verdict };
  }
  throw new ApiStatusError(res.status, `seed/login failed: ${res.status}`);
}

export async function obtainHumanCheckToken(): Promise<string | null> {
  const seq = new ReachabilitySequence(useSettings.getState().backendSourceMode);
  let last: unknown = null;
  for (const base of backendBases()) {
    seq.attempt(base.source, base.url);
    try {
      const r = await runHumanCheck(base.url);
      seq.reachable(base.source, 200);
      return r.token;
    } catch (e) {
      if (e instanceof Error && e.message === 'turnstile_cancelled') {
        resetReachability();
        throw e;
      }
      last = e;
    }
  }
  seq.offline(last instanceof Error ? last.message : String(last));
  throw new NetworkUnavailableError(last);
}

async function generateAccount(): Promise<string> {
  const humanToken = await obtainHumanCheckToken();
  const body: Record<string, unknown> = {};
  if (humanToken) body.cf_turnstile_token = humanToken;
  const res = await fetchWithFallback(apiUrl('/auth/seed/generate'), json(body));
  if (!res.ok) throw new Error(`seed/generate failed: ${res.status}`);
  const answer = await readJson(res);
  const token = storeTokens(answer);
  if (typeof answer.seed === 'string' && answer.seed) storage.set(keys.seed, answer.seed);
  return token;
}

// A stored seed is the account itself: it is given up only when the service
// says it knows no account with it (unknown), never on a refusal of a base's
// front or a stray status. A new account is made only when the user asks
// for one (`createAccount`).
async function acquire(createAccount: boolean): Promise<string> {
  const stored = storage.get(keys.token);
  if (isTokenFresh(stored)) return stored!;
  const refreshToken = storage.get(keys.refresh);
  if (refreshToken) {
    const t = await refresh(refreshToken);
    if (t) return t;
  }
  const seed = storage.get(keys.seed);
  if (seed) {
    let r: SeedLogin;
    try {
      r = await seedLogin(seed);
    } catch (e) {
      throw e instanceof NetworkUnavailableError ? e : new NetworkUnavailableError(e);
    }
    if ('token' in r) return r.token;
    if (r.refused === 'malformed') throw new NetworkUnavailableError(new Error('seed/login failed: 400'));
    sessionLost({ refusedSeed: seed });
    if (!createAccount) throw new SessionLostError();
  } else if (refreshToken) {
    sessionLost({ refusedSeed: null });
    if (!createAccount) throw new SessionLostError();
  }
  if (!createAccount) throw new NotSignedInError();
  return generateAccount();
}

let acquisition: Promise<string> | null = null;
let creation: Promise<string> | null = null;

export function getAccessToken(): Promise<string> {
  if (!acquisition) {
    acquisition = acquire(false).finally(() => {
      acquisition = null;
    });
  }
  return acquisition;
}

// The token of the stored account, or of a new anonymous account when none is
// stored: only for the user's own "continue anonymously".
export function getOrCreateAccessToken(): Promise<string> {
  if (!creation) {
    creation = (async () => {
      if (acquisition) await acquisition.catch(() => undefined);
      return acquire(true);
    })().finally(() => {
      creation = null;
    });
  }
  return creation;
}

export async function authorised(path: string, init: RequestInit = {}, options: FallbackOptions = {}): Promise<Response> {
  const token = await getAccessToken();
  const headers = new Headers(init.headers);
  headers.set('Authorization', `Bearer ${token}`);
  return fetchWithFallback(apiUrl(path), { ...init, headers }, options);
}

export async function attachSeedRequest(): Promise<string> {
  const res = await authorised('/auth/seed/attach', { method: 'POST' });
  if (res.status === 400) throw new SeedAlreadyExistsError();
  if (!res.ok) throw new Error(`auth/seed/attach failed: ${res.status}`);
  const seed = (await readJson(res)).seed;
  if (typeof seed !== 'string' || !seed) throw new Error('auth/seed/attach failed: no seed');
  return seed;
}

export async function replaceSeedRequest(): Promise<string> {
  const res = await authorised('/auth/seed/replace', { method: 'POST' });
  if (!res.ok) throw new Error(`auth/seed/replace failed: ${res.status}`);
  const seed = (await readJson(res)).seed;
  if (typeof seed !== 'string' || !seed) throw new Error('auth/seed/replace failed: no seed');
  return seed;
}

export async function bootstrapRequest(): Promise<string> {
  const res = await authorised('/auth/bootstrap', { method: 'POST' });
  if (!res.ok) throw new Error(`auth/bootstrap failed: ${res.status}`);
  const t = (await readJson(res)).token;
  if (typeof t !== 'string') throw new Error('auth/bootstrap failed: no token');
  return t;
}

export async function createTelegramSession(): Promise<{ authCode: string; deepLink: string }> {
  const res = await fetchWithFallback(apiUrl('/auth/telegram/session'), {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
  });
  if (!res.ok) throw new Error(`telegram/session create failed: ${res.status}`);
  const a = await readJson(res);
  if (typeof a.auth_code !== 'string' || !a.auth_code) throw new Error('telegram/session create failed: no code');
  return { authCode: a.auth_code, deepLink: typeof a.deep_link === 'string' ? a.deep_link : '' };
}

export async function pollTelegramSession(code: string, signal?: AbortSignal): Promise<Record<string, unknown>> {
  const res = await fetchWithFallback(apiUrl(`/auth/telegram/session/${encodeURIComponent(code)}`), { signal });
  if (res.status === 401 || res.status === 410) throw new Error('TELEGRAM_LOGIN_EXPIRED');
  if (!res.ok) throw new Error(`telegram/session poll failed: ${res.status}`);
  return readJson(res);
}

let botName: string | null = null;
export async function getBotName(): Promise<string | null> {
  if (botName) return botName;
  try {
    const res = await fetchWithFallback(apiUrl('/config'));
    if (!res.ok) return null;
    const b = (await readJson(res)).bot_username;
    if (typeof b === 'string' && b) botName = b;
  } catch {
    /* no bot name */
  }
  return botName;
}

export interface DeviceSession {
  id: string;
  deviceLabel: string;
  lastActiveAt: string;
  isCurrent: boolean;
}

export async function listSessions(): Promise<DeviceSession[]> {
  const res = await authorised('/auth/sessions');
  if (!res.ok) throw new Error(`GET /auth/sessions failed: ${res.status}`);
  const body = await res.json().catch(() => null);
  const list = Array.isArray(body) ? body : Array.isArray(body?.sessions) ? body.sessions : [];
  return list
    .filter((s: unknown) => s && typeof s === 'object')
    .map((s: Record<string, unknown>) => ({
      id: String(s.id ?? ''),
      deviceLabel: String(s.device_label ?? ''),
      lastActiveAt: String(s.last_active_at ?? ''),
      isCurrent: s.is_current === true,
    }));
}

export async function revokeSession(id: string): Promise<void> {
  const res = await authorised(`/auth/sessions/${encodeURIComponent(id)}`, { method: 'DELETE' });
  if (!res.ok) throw new Error(`DELETE /auth/sessions/${id} failed: ${res.status}`);
}

export async function fetchUsage(): Promise<{ used: number | null; limit: number | null; hasTelegram: boolean | null }> {
  const res = await authorised('/users/me');
  if (!res.ok) throw new Error(`GET /users/me failed: ${res.status}`);
  const a = await readJson(res);
  const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : null);
  return {
    used: num(a.data_used_bytes),
    limit: num(a.data_limit_bytes),
    hasTelegram: typeof a.has_telegram === 'boolean' ? a.has_telegram : null,
  };
}
