import { create } from 'zustand';
import { keys, storage } from '../lib/storage';
import { config } from '../config';
import { shell } from '../bridge';
import {
  attachSeedRequest,
  createTelegramSession,
  getAccessToken,
  getOrCreateAccessToken,
  getBotName,
  pollTelegramSession,
  replaceSeedRequest,
  seedLogin,
  storeTokens,
} from '../api/auth';
import { ApiStatusError, categoryOf, isNetworkUnavailable, NetworkUnavailableError, SeedAlreadyExistsError } from '../api/errors';

export const telegramLifetimeMs = 300_000;
export const telegramPollMs = 2_500;

export type SeedError = 'attach_failed' | 'replace_failed' | 'anon_failed' | 'invalid_seed' | 'network_unavailable';
export type TelegramError = 'not_verified' | 'invalid_or_expired' | 'network_unavailable';

export interface AuthState {
  isLoggedIn: boolean;
  seed: string | null;
  seedLoading: boolean;
  seedError: SeedError | null;
  seedAlreadyExists: boolean;
  // The seed the account service refused when it ended the session: shown in
  // the sign-in so the user still has it.
  refusedSeed: string | null;
  telegramCodeLoading: boolean;
  telegramCodeError: TelegramError | null;
  telegramLinks: { app: string; web: string } | null;
  loadSeed(): Promise<void>;
  attachSeed(): Promise<void>;
  replaceSeed(): Promise<void>;
  continueAnonymously(): Promise<void>;
  confirmAnonymousSeedSaved(): void;
  loginSeed(seed: string): Promise<void>;
  loginTelegramCode(code: string): Promise<void>;
  loginTelegramDeeplink(): Promise<void>;
  resumeTelegramLogin(): Promise<void>;
  cancelTelegramLogin(): void;
  logout(): void;
  sessionLost(refusedSeed: string | null): void;
}

interface PendingTelegramLogin {
  authCode: string;
  expiresAt: number;
}

export function readPendingTelegram(now = Date.now()): PendingTelegramLogin | null {
  const raw = storage.get(keys.pendingTelegram);
  if (raw === null) return null;
  try {
    const p = JSON.parse(raw);
    if (
      p &&
      typeof p.authCode === 'string' &&
      p.authCode !== '' &&
      typeof p.expiresAt === 'number' &&
      Number.isFinite(p.expiresAt) &&
      p.expiresAt > now
    ) {
      return { authCode: p.authCode, expiresAt: p.expiresAt };
    }
  } catch {
    /* unreadable */
  }
  storage.remove(keys.pendingTelegram);
  return null;
}

let telegramAbort: AbortController | null = null;

function abortTelegram(): void {
  telegramAbort?.abort();
  telegramAbort = null;
}

const sleep = (ms: number, signal: AbortSignal) =>
  new Promise<void>((resolve) => {
    const t = setTimeout(resolve, ms);
    signal.addEventListener('abort', () => {
      clearTimeout(t);
      resolve();
    });
  });

// True when the poll found a completed login (tokens stored).
function applyTelegramSuccess(answer: Record<string, unknown>): boolean {
  if (answer.status !== 'success' || typeof answer.token !== 'string' || !answer.token) return false;
  storeTokens(answer);
  // The Telegram account may have a seed of its own, or none.
  storage.remove(keys.seed);
  return true;
}

async function pollUntil(code: string, deadline: number, signal: AbortSignal): Promise<'success' | 'not_verified'> {
  while (Date.now() < deadline) {
    if (signal.aborted) return 'not_verified';
    try {
      const answer = await pollTelegramSession(code, signal);
      if (signal.aborted) return 'not_verified';
      if (applyTelegramSuccess(answer)) return 'success';
    } catch (e) {
      if (signal.aborted) return 'not_verified';
      if (e instanceof Error && e.message === 'TELEGRAM_LOGIN_EXPIRED') return 'not_verified';
    }
    await sleep(Math.min(telegramPollMs, Math.max(0, deadline - Date.now())), signal);
  }
  return 'not_verified';
}

export const useAuth = create<AuthState>()((set, get) => {
  const finishTelegram = async (outcome: 'success' | 'not_verified', signal: AbortSignal) => {
    if (signal.aborted) return;
    storage.remove(keys.pendingTelegram);
    if (outcome === 'success') {
      storage.set(keys.loggedIn, '1');
      set({ isLoggedIn: true, telegramCodeLoading: false, telegramCodeError: null, telegramLinks: null });
      await get().loadSeed();
    } else {
      set({ telegramCodeLoading: false, telegramCodeError: 'invalid_or_expired' });
    }
    if (telegramAbort?.signal === signal) telegramAbort = null;
  };

  return {
    isLoggedIn: storage.get(keys.loggedIn) === '1',
    seed: null,
    seedLoading: false,
    seedError: null,
    seedAlreadyExists: false,
    refusedSeed: null,
    telegramCodeLoading: false,
    telegramCodeError: null,
    telegramLinks: null,

    async loadSeed() {
      try {
        await getAccessToken();
        const seed = storage.get(keys.seed);
        if (!seed) throw new Error('NO_SEED_FOR_ACCOUNT');
        set({ seed });
      } catch {
        set({ seed: null });
      }
    },

    async attachSeed() {
      set({ seedLoading: true, seedError: null });
      try {
        const seed = await attachSeedRequest();
        storage.set(keys.seed, seed);
        set({ seed, seedLoading: false });
      } catch (e) {
        if (e instanceof SeedAlreadyExistsError) set({ seedAlreadyExists: true, seedLoading: false });
        else set({ seedError: categoryOf(e, 'attach_failed'), seedLoading: false });
      }
    },

    async replaceSeed() {
      set({ seedLoading: true, seedError: null });
      try {
        const seed = await replaceSeedRequest();
        storage.set(keys.seed, seed);
        set({ seed, seedAlreadyExists: false, seedLoading: false });
      } catch (e) {
        set({ seedError: categoryOf(e, 'replace_failed'), seedLoading: false });
      }
    },

    async continueAnonymously() {
      set({ seedLoading: true, seedError: null });
      try {
        await getOrCreateAccessToken();
        const seed = storage.get(keys.seed);
        if (!seed) throw new Error('NO_SEED_FOR_ACCOUNT');
        set({ seed, seedLoading: false, refusedSeed: null });
      } catch (e) {
        set({ seedError: categoryOf(e, 'anon_failed'), seedLoading: false });
      }
    },

    confirmAnonymousSeedSaved() {
      storage.set(keys.loggedIn, '1');
      set({ isLoggedIn: true });
    },

    async loginSeed(typed) {
      const seed = typed.trim();
      if (!seed) return;
      set({ seedLoading: true, seedError: null });
      try {
        const r = await seedLogin(seed);
        if (!('token' in r)) {
          set({ seedError: 'invalid_seed', seedLoading: false });
          return;
        }
        storage.set(keys.seed, seed);
        storage.set(keys.loggedIn, '1');
        set({ seed, isLoggedIn: true, seedLoading: false, refusedSeed: null });
      } catch (e) {
        // Only the service's own verdict calls the seed invalid; a refusing
        // front or a server in trouble is the way to it.
        const unreached = e instanceof ApiStatusError ? new NetworkUnavailableError(e) : e;
        set({ seedError: categoryOf(unreached, 'invalid_seed'), seedLoading: false });
      }
    },

    async loginTelegramDeeplink() {
      abortTelegram();
      const ctl = new AbortController();
      telegramAbort = ctl;
      set({ telegramCodeLoading: true, telegramCodeError: null, telegramLinks: null });
      let pending: PendingTelegramLogin;
      try {
        const s = await createTelegramSession();
        if (ctl.signal.aborted) return;
        pending = { authCode: s.authCode, expiresAt: Date.now() + telegramLifetimeMs };
        storage.set(keys.pendingTelegram, JSON.stringify(pending));
        const bot = await getBotName();
        if (ctl.signal.aborted) return;
        const links = bot
          ? {
              app: `tg://resolve?domain=${encodeURIComponent(bot)}&start=${encodeURIComponent(s.authCode)}`,
              web: `${config.telegramWebHost}/${encodeURIComponent(bot)}?start=${encodeURIComponent(s.authCode)}`,
            }
          : { app: s.deepLink, web: s.deepLink };
        set({ telegramLinks: links });
        shell.openUrl(links.app).catch(() => shell.openUrl(links.web).catch(() => undefined));
      } catch (e) {
        if (ctl.signal.aborted) return;
        storage.remove(keys.pendingTelegram);
        set({
          telegramCodeLoading: false,
          telegramCodeError: isNetworkUnavailable(e) ? 'network_unavailable' : 'invalid_or_expired',
        });
        if (telegramAbort === ctl) telegramAbort = null;
        return;
      }
      const outcome = await pollUntil(pending.authCode, Math.max(pending.expiresAt, Date.now() + 1), ctl.signal);
      await finishTelegram(outcome, ctl.signal);
    },

    async resumeTelegramLogin() {
      if (get().isLoggedIn || telegramAbort) return;
      const pending = readPendingTelegram();
      if (!pending) return;
      abortTelegram();
      const ctl = new AbortController();
      telegramAbort = ctl;
      set({ telegramCodeLoading: true, telegramCodeError: null });
      const outcome = await pollUntil(pending.authCode, Math.max(pending.expiresAt, Date.now() + 1), ctl.signal);
      await finishTelegram(outcome, ctl.signal);
    },

    cancelTelegramLogin() {
      abortTelegram();
      storage.remove(keys.pendingTelegram);
      set({ telegramCodeLoading: false, telegramCodeError: null, telegramLinks: null });
    },

    async loginTelegramCode(typed) {
      const code = typed.trim();
      if (!code) return;
      set({ telegramCodeError: null });
      try {
        const answer = await pollTelegramSession(code);
        if (!applyTelegramSuccess(answer)) {
          set({ telegramCodeError: 'not_verified' });
          return;
        }
        storage.set(keys.loggedIn, '1');
        set({ isLoggedIn: true });
        await get().loadSeed();
      } catch (e) {
        set({ telegramCodeError: isNetworkUnavailable(e) ? 'network_unavailable' : 'invalid_or_expired' });
      }
    },

    logout() {
      for (const k of [keys.seed, keys.token, keys.refresh, keys.pendingTelegram, keys.loggedIn]) storage.remove(k);
      set({ isLoggedIn: false, seed: null, seedError: null, seedAlreadyExists: false, refusedSeed: null });
    },

    sessionLost(refusedSeed) {
      get().logout();
      set({ refusedSeed });
    },
  };
});
