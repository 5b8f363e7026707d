// Build settings. Release builds set them through VITE_* variables; the
// resolver (build-settings.ts) also writes the bases into the build record
// that the desktop program's policy follows.
import { resolveBuildSettings } from './build-settings';

const built = resolveBuildSettings(import.meta.env);

// The desktop program's settings file may name other account API bases
// (primary, then mirrors); they replace the built-in ones as a set.
function runtimeBases(): string[] {
  const s = (globalThis as { __quilSettings?: { accountApi?: unknown } }).__quilSettings;
  const list = Array.isArray(s?.accountApi) ? s.accountApi : [];
  return list.filter((b): b is string => typeof b === 'string' && b.trim() !== '').map((b) => b.trim().replace(/\/+$/, ''));
}
const runtime = runtimeBases();

export const config = {
  primaryBase: runtime[0] ?? built.accountApi[0],
  mirrorBases: [
    runtime.length ? (runtime[1] ?? runtime[0]) : built.accountApi[1],
    runtime.length ? (runtime[2] ?? runtime[1] ?? runtime[0]) : built.accountApi[2],
  ] as const,
  accountWebBase: built.accountWebBase,
  siteUrl: built.siteUrl,
  telegramWebHost: built.telegramWebHost,
};

export type BackendSource = 'primary' | 'mirror';
