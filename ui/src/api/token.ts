import { keys, storage } from '../lib/storage';

export const tokenFreshMarginMs = 30_000;

export function decodeTokenPayload(token: string | null | undefined): Record<string, unknown> | null {
  if (!token) return null;
  const parts = token.split('.');
  if (parts.length !== 3) return null;
  try {
    let b64 = parts[1].replace(/-/g, '+').replace(/_/g, '/');
    while (b64.length % 4) b64 += '=';
    const bin = atob(b64);
    const bytes = Uint8Array.from(bin, (c) => c.charCodeAt(0));
    const json = JSON.parse(new TextDecoder().decode(bytes));
    return json && typeof json === 'object' && !Array.isArray(json) ? json : null;
  } catch {
    return null;
  }
}

export function isTokenFresh(token: string | null | undefined, now = Date.now()): boolean {
  const p = decodeTokenPayload(token);
  const exp = p?.exp;
  return typeof exp === 'number' && Number.isFinite(exp) && exp * 1000 > now + tokenFreshMarginMs;
}

export function userIdFromToken(token: string | null | undefined): string | null {
  const p = decodeTokenPayload(token);
  if (!p) return null;
  for (const k of ['sub', 'user_id', 'userId', 'uid']) {
    const v = p[k];
    if (typeof v === 'string' || (typeof v === 'number' && Number.isFinite(v))) return String(v);
  }
  return null;
}

export function getFreshStoredToken(): string | null {
  const t = storage.get(keys.token);
  return isTokenFresh(t) ? t : null;
}
