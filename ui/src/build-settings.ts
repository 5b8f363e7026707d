// The build settings, resolved from VITE_* values with the built-in
// defaults. One resolver for the page (config.ts) and for the build record
// (build-settings.json) that the desktop program reads to admit the same
// account API bases in its content-security policy.

export interface BuildSettings {
  // Primary, then the two mirrors: origins with an optional path, no trailing "/".
  accountApi: [string, string, string];
  accountWebBase: string;
  siteUrl: string;
  telegramWebHost: string;
}

export type BuildEnv = Partial<Record<string, string | boolean | undefined>>;

// Reserved example hosts, so that a build that forgot its settings contacts
// nothing real.
export const builtInSettings: BuildSettings = {
  accountApi: ['https://api.quillvane.example', 'https://api.quillvane-second.example', 'https://mirror.quillvane.example/api'],
  accountWebBase: 'https://mirror.quillvane.example',
  siteUrl: 'https://quillvane.example',
  telegramWebHost: 'https://t.me',
};

function setting(value: unknown, fallback: string): string {
  const v = typeof value === 'string' ? value.trim() : '';
  return (v || fallback).replace(/\/+$/, '');
}

export function resolveBuildSettings(env: BuildEnv): BuildSettings {
  const d = builtInSettings;
  return {
    accountApi: [
      setting(env.VITE_API_PRIMARY, d.accountApi[0]),
      setting(env.VITE_API_MIRROR1, d.accountApi[1]),
      setting(env.VITE_API_MIRROR2, d.accountApi[2]),
    ],
    accountWebBase: setting(env.VITE_ACCOUNT_WEB_BASE, d.accountWebBase),
    siteUrl: setting(env.VITE_SITE_URL, d.siteUrl),
    telegramWebHost: setting(env.VITE_TELEGRAM_WEB_HOST, d.telegramWebHost),
  };
}

// The record written beside the page: what the program needs of the build.
export function buildRecord(s: BuildSettings): string {
  return JSON.stringify({ accountApi: s.accountApi }) + '\n';
}
