import { create } from 'zustand';
import { createJSONStorage, persist } from 'zustand/middleware';
import { keys } from '../lib/storage';

export const clientProfiles = [
  'default',
  'chrome_148',
  'chrome_148_tcp',
  'brave_capture',
  'edge_capture',
  'firefox79_capture',
] as const;
export const cipherPreferences = [
  'auto',
  'aes-128-gcm',
  'aes-256-gcm',
  'chacha20-poly1305',
  'aegis-128l',
  'aegis-256x4',
] as const;
export const meshRoutes = ['server', 'direct', 'two-hop', ...[3, 4, 5, 6, 7, 8].map((n) => `x-hop-${n}`)];
// 0: no idle limit. A quiet connection (SSH, a database, IMAP IDLE) is not a dead one.
export const idleTimeouts = [0, 5, 10, 15, 30, 60, 120] as const;
export type BackendSourceMode = 'automatic' | 'mirror-only';

export interface SettingsValues {
  killSwitch: boolean;
  strongPrivacy: boolean;
  cipherPreference: string;
  clientProfile: string;
  meshRoutePreference: string;
  tunnelLegs: number;
  tcpFlowIdleTimeoutSecs: number;
  stealthMode: boolean;
  excludedApps: string[];
  excludedDomains: string[];
  reduceMotion: boolean;
  autoUpdateEnabled: boolean;
  backendSourceMode: BackendSourceMode;
}

export interface SettingsState extends SettingsValues {
  setKillSwitch(v: boolean): void;
  setStrongPrivacy(v: boolean): void;
  setCipherPreference(v: string): void;
  setClientProfile(v: string): void;
  setMeshRoutePreference(v: string): void;
  setTunnelLegs(v: unknown): void;
  setTcpFlowIdleTimeoutSecs(v: unknown): void;
  setExcludedApps(v: string[]): void;
  setExcludedDomains(v: string[]): void;
  setReduceMotion(v: boolean): void;
  setAutoUpdateEnabled(v: boolean): void;
  setBackendSourceMode(v: BackendSourceMode): void;
}

export const defaultSettings: SettingsValues = {
  killSwitch: false,
  strongPrivacy: false,
  cipherPreference: 'auto',
  clientProfile: 'default',
  meshRoutePreference: 'direct',
  tunnelLegs: 4,
  tcpFlowIdleTimeoutSecs: 0,
  stealthMode: true,
  excludedApps: [],
  excludedDomains: [],
  reduceMotion: false,
  autoUpdateEnabled: true,
  backendSourceMode: 'automatic',
};

export function normaliseTunnelLegs(v: unknown): number {
  if (v === undefined || v === null || v === '') return 4;
  let n: number;
  if (typeof v === 'number') n = v;
  else if (typeof v === 'string' && v.trim() !== '') n = Number(v);
  else return 4;
  if (!Number.isFinite(n)) return 4;
  return Math.min(10, Math.max(1, Math.floor(n + 0.5)));
}

export function normaliseIdleTimeout(v: unknown): number {
  const n = typeof v === 'number' ? v : typeof v === 'string' && v.trim() !== '' ? Number(v) : NaN;
  if (!Number.isFinite(n) || n <= 0) return 0;
  // A limit that was asked for stays a limit: the nearest one, never none.
  let best: number = idleTimeouts[1];
  for (const t of idleTimeouts.slice(1)) {
    if (Math.abs(t - n) < Math.abs(best - n)) best = t;
  }
  return best;
}

function stringList(v: unknown): string[] {
  return Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : [];
}

// The stored record merged over the defaults, stored values winning, then
// brought within bounds.
export function normaliseSettings(stored: unknown): SettingsValues {
  const s = { ...defaultSettings, ...(stored && typeof stored === 'object' ? (stored as Partial<SettingsValues>) : {}) };
  const out: SettingsValues = {
    killSwitch: s.killSwitch === true,
    strongPrivacy: s.strongPrivacy === true,
    cipherPreference: typeof s.cipherPreference === 'string' ? s.cipherPreference : 'auto',
    clientProfile: (clientProfiles as readonly unknown[]).includes(s.clientProfile) ? s.clientProfile : 'default',
    meshRoutePreference: typeof s.meshRoutePreference === 'string' ? s.meshRoutePreference : 'direct',
    tunnelLegs: normaliseTunnelLegs(s.tunnelLegs),
    tcpFlowIdleTimeoutSecs: normaliseIdleTimeout(s.tcpFlowIdleTimeoutSecs),
    stealthMode: s.stealthMode !== false,
    excludedApps: stringList(s.excludedApps),
    excludedDomains: stringList(s.excludedDomains),
    reduceMotion: s.reduceMotion === true,
    autoUpdateEnabled: s.autoUpdateEnabled !== false,
    backendSourceMode: s.backendSourceMode === 'mirror-only' ? 'mirror-only' : 'automatic',
  };
  if (out.meshRoutePreference === 'direct') out.strongPrivacy = false;
  return out;
}

let warnedNoPersist = false;
const safeLocalStorage = () => {
  try {
    const ls = window.localStorage;
    const probe = '__quillvane_probe__';
    ls.setItem(probe, '1');
    ls.removeItem(probe);
    return ls;
  } catch {
    if (!warnedNoPersist) {
      warnedNoPersist = true;
      console.warn('Settings cannot be persisted: local storage is unavailable');
    }
    const mem = new Map<string, string>();
    return {
      getItem: (k: string) => mem.get(k) ?? null,
      setItem: (k: string, v: string) => void mem.set(k, v),
      removeItem: (k: string) => void mem.delete(k),
    };
  }
};

export const useSettings = create<SettingsState>()(
  persist(
    (set) => ({
      ...defaultSettings,
      setKillSwitch: (v) => set({ killSwitch: v }),
      setStrongPrivacy: (v) =>
        set((s) => ({ strongPrivacy: s.meshRoutePreference === 'direct' ? false : v })),
      setCipherPreference: (v) => set({ cipherPreference: v }),
      setClientProfile: (v) => set({ clientProfile: (clientProfiles as readonly string[]).includes(v) ? v : 'default' }),
      setMeshRoutePreference: (v) =>
        set((s) => ({ meshRoutePreference: v, strongPrivacy: v === 'direct' ? false : s.strongPrivacy })),
      setTunnelLegs: (v) => set({ tunnelLegs: normaliseTunnelLegs(v) }),
      setTcpFlowIdleTimeoutSecs: (v) => set({ tcpFlowIdleTimeoutSecs: normaliseIdleTimeout(v) }),
      setExcludedApps: (v) => set({ excludedApps: [...v] }),
      setExcludedDomains: (v) => set({ excludedDomains: [...v] }),
      setReduceMotion: (v) => set({ reduceMotion: v }),
      setAutoUpdateEnabled: (v) => set({ autoUpdateEnabled: v }),
      setBackendSourceMode: (v) => set({ backendSourceMode: v === 'mirror-only' ? 'mirror-only' : 'automatic' }),
    }),
    {
      name: keys.settings,
      version: 0,
      storage: createJSONStorage(safeLocalStorage),
      partialize: (s) => {
        const out: Partial<SettingsValues> = {};
        for (const k of Object.keys(defaultSettings) as (keyof SettingsValues)[]) {
          (out as Record<string, unknown>)[k] = s[k];
        }
        return out as SettingsValues;
      },
      merge: (persisted, current) => ({ ...current, ...normaliseSettings(persisted) }),
    },
  ),
);

// Splits the excluded-domains text at commas, trimming and dropping empties.
export function parseDomainList(text: string): string[] {
  return text
    .split(',')
    .map((s) => s.trim())
    .filter((s) => s.length > 0);
}
