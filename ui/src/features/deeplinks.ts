import { config } from '../config';
import { shell } from '../bridge';
import { useAuth } from '../stores/auth';
import { useOrg } from '../stores/org';

export function isTelegramCompletion(url: string): boolean {
  if (url.startsWith('quillvane://auth/telegram-complete')) return true;
  try {
    const u = new URL(url);
    const site = new URL(config.siteUrl);
    return u.origin === site.origin && u.pathname.startsWith('/open-app');
  } catch {
    return false;
  }
}

export function parseEnrollLink(url: string): { slug: string; code: string | null } | null {
  let u: URL;
  try {
    u = new URL(url);
  } catch {
    return null;
  }
  if (u.protocol !== 'quillvane:') return null;
  const target = u.host || u.pathname.replace(/\//g, '');
  if (target !== 'enroll') return null;
  const slug = u.searchParams.get('org');
  if (!slug) return null;
  return { slug, code: u.searchParams.get('code') };
}

export function handleDeepLinks(urls: string[]): void {
  if (urls.some(isTelegramCompletion)) void useAuth.getState().resumeTelegramLogin();
  for (const url of urls) {
    const e = parseEnrollLink(url);
    if (e) {
      void useOrg.getState().openEnrollLink(e.slug, e.code);
      break;
    }
  }
}

export async function registerDeepLinks(): Promise<void> {
  let start: string[] = [];
  try {
    const r = await shell.deepLinksAtStart();
    if (Array.isArray(r)) start = r.filter((u): u is string => typeof u === 'string');
    else if (typeof r === 'string') start = [r];
  } catch {
    start = [];
  }
  if (start.length) handleDeepLinks(start);
  try {
    shell.onDeepLink(handleDeepLinks);
  } catch {
    /* no live links on this platform */
  }
}
