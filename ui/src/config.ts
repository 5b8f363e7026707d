// Build settings. Release builds set them through VITE_* variables; the
// defaults name reserved example hosts so that nothing real is contacted by
// a build that forgot them.
const env = import.meta.env;

function setting(value: string | undefined, fallback: string): string {
  const v = (value ?? '').trim();
  return (v || fallback).replace(/\/+$/, '');
}

// The desktop program's settings file may name other account API bases
// (primary, then mirrors); they replace the built-in ones as a set.
function runtimeBases(): string[] {
  const s = (globalThis as { __quilSettings?: { accountApi?: unknown } }).__quilSettings;
  const list = Array.isArray(s?.accountApi) ? s.accountApi : [];
  return list.filter((b): b is string => typeof b === 'string' && b.trim() !== '');
}
const runtime = runtimeBases();

export const config = {
  primaryBase: setting(runtime[0] ?? env.VITE_API_PRIMARY, 'https://api.quillvane.example'),
  mirrorBases: [
    setting(runtime.length ? (runtime[1] ?? runtime[0]) : env.VITE_API_MIRROR1, 'https://api.quillvane-second.example'),
    setting(runtime.length ? (runtime[2] ?? runtime[1] ?? runtime[0]) : env.VITE_API_MIRROR2, 'https://mirror.quillvane.example/api'),
  ] as const,
  accountWebBase: setting(env.VITE_ACCOUNT_WEB_BASE, 'https://mirror.quillvane.example'),
  siteUrl: setting(env.VITE_SITE_URL, 'https://quillvane.example'),
  telegramWebHost: setting(env.VITE_TELEGRAM_WEB_HOST, 'https://t.me'),
};

export type BackendSource = 'primary' | 'mirror';
