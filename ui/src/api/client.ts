import { config } from '../config';
import { useSettings } from '../stores/settings';
import { NetworkUnavailableError } from './errors';
import { ReachabilitySequence } from './reachability';

export const primaryFirstTimeoutMs = 10_000;
export const otherAttemptTimeoutMs = 5_000;

export interface Base {
  url: string;
  source: 'primary' | 'mirror';
}

export function allBases(): Base[] {
  return [
    { url: config.primaryBase, source: 'primary' },
    ...config.mirrorBases.map((url) => ({ url, source: 'mirror' as const })),
  ];
}

export function backendBases(): Base[] {
  const mode = useSettings.getState().backendSourceMode;
  return mode === 'mirror-only' ? allBases().filter((b) => b.source === 'mirror') : allBases();
}

export const apiRoot = (base: string) => `${base}/api/v1`;

// URLs are always built on the first base of the current list.
export function apiUrl(path: string): string {
  return apiRoot(backendBases()[0].url) + path;
}

function relativePart(url: string): string {
  for (const b of allBases()) {
    if (url.startsWith(apiRoot(b.url) + '/')) return url.slice(b.url.length);
  }
  try {
    const u = new URL(url);
    return u.pathname + u.search;
  } catch {
    return url;
  }
}

async function discard(r: Response | null): Promise<void> {
  try {
    await r?.body?.cancel();
  } catch {
    /* ignored */
  }
}

export interface FallbackOptions {
  // Statuses that are the API's own answer to this request, not a fault of
  // the base (a 404 of /org/profile means "no organisation"): returned at
  // once, and the base counts as reachable.
  answers?: readonly number[];
  // The same, told by the whole answer (its status and headers).
  isAnswer?: (res: Response) => boolean;
}

export async function fetchWithFallback(
  url: string,
  init: RequestInit = {},
  options: FallbackOptions = {},
): Promise<Response> {
  const rel = relativePart(url);
  const mode = useSettings.getState().backendSourceMode;
  const bases = backendBases();
  const seq = new ReachabilitySequence(mode);
  let lastFailed: Response | null = null;
  let lastError: unknown = null;
  for (let i = 0; i < bases.length; i++) {
    const base = bases[i];
    seq.attempt(base.source, base.url);
    const timeout = i === 0 && base.source === 'primary' ? primaryFirstTimeoutMs : otherAttemptTimeoutMs;
    const ctl = new AbortController();
    const timer = setTimeout(() => ctl.abort(new Error(`timed out after ${timeout} ms`)), timeout);
    const outer = init.signal;
    const onOuterAbort = () => ctl.abort(outer?.reason);
    outer?.addEventListener('abort', onOuterAbort);
    try {
      const res = await fetch(base.url + rel, { ...init, signal: ctl.signal });
      if (res.ok || options.answers?.includes(res.status) || options.isAnswer?.(res)) {
        await discard(lastFailed);
        seq.reachable(base.source, res.status);
        return res;
      }
      await discard(lastFailed);
      lastFailed = res;
    } catch (e) {
      if (outer?.aborted) throw e;
      lastError = e;
    } finally {
      clearTimeout(timer);
      outer?.removeEventListener('abort', onOuterAbort);
    }
  }
  if (lastFailed) {
    seq.failed(lastFailed.status);
    return lastFailed;
  }
  const msg = lastError instanceof Error ? lastError.message : String(lastError);
  seq.offline(msg);
  throw new NetworkUnavailableError(lastError);
}

export async function readJson(res: Response): Promise<Record<string, unknown>> {
  try {
    const v = await res.json();
    return v && typeof v === 'object' ? (v as Record<string, unknown>) : {};
  } catch {
    return {};
  }
}
