// Local storage that never throws: a refused or full storage reads as empty
// and swallows writes, so the page keeps working in memory.
export const storage = {
  get(key: string): string | null {
    try {
      return window.localStorage.getItem(key);
    } catch {
      return null;
    }
  },
  set(key: string, value: string): boolean {
    try {
      window.localStorage.setItem(key, value);
      return true;
    } catch {
      return false;
    }
  },
  remove(key: string): void {
    try {
      window.localStorage.removeItem(key);
    } catch {
      /* ignored */
    }
  },
};

export const keys = {
  theme: 'theme',
  settings: 'quillvane-settings',
  nodes: 'quillvane-nodes',
  seed: 'quvo_seed',
  token: 'quvo_token',
  refresh: 'quvo_refresh',
  loggedIn: 'quvo_logged_in',
  pendingTelegram: 'quvo_pending_telegram_login',
  accountMode: 'quvo-account-mode',
  accountModeSelected: 'quvo-account-mode-selected',
  broadcastSeenPrefix: 'quvo_broadcast_seen_',
  language: 'quillvane-language',
} as const;
