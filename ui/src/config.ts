// Build settings. Release builds set them through VITE_* variables; the
// defaults name reserved example hosts so that nothing real is contacted by
// a build that forgot them.
const env = import.meta.env;

function setting(value: string | undefined, fallback: string): string {
  const v = (value ?? '').trim();
  return (v || fallback).replace(/\/+$/, '');
}

export const config = {
  primaryBase: setting(env.VITE_API_PRIMARY, 'https://api.quillvane.example'),
  mirrorBases: [
    setting(env.VITE_API_MIRROR1, 'https://api.quillvane-second.example'),
    setting(env.VITE_API_MIRROR2, 'https://mirror.quillvane.example/api'),
  ] as const,
  accountWebBase: setting(env.VITE_ACCOUNT_WEB_BASE, 'https://mirror.quillvane.example'),
  siteUrl: setting(env.VITE_SITE_URL, 'https://quillvane.example'),
  telegramWebHost: setting(env.VITE_TELEGRAM_WEB_HOST, 'https://t.me'),
};

export type BackendSource = 'primary' | 'mirror';
