import { createContext, type ReactNode, useContext, useEffect, useLayoutEffect, useState } from 'react';
import { keys, storage } from '../lib/storage';
import { corporate, useOrg } from '../stores/org';

type Theme = 'dark' | 'light';
interface ThemeCtx {
  theme: Theme;
  forced: boolean;
  toggle(): void;
}
const Ctx = createContext<ThemeCtx>({ theme: 'dark', forced: false, toggle: () => undefined });
export const useTheme = () => useContext(Ctx);

const systemDark = () => typeof window.matchMedia === 'function' && window.matchMedia('(prefers-color-scheme: dark)').matches;

function initialTheme(): Theme {
  const stored = storage.get(keys.theme);
  if (stored === 'dark' || stored === 'light') return stored;
  return document.documentElement.classList.contains('dark') ? 'dark' : 'light';
}

export function ThemeProvider({ children }: { children: ReactNode }) {
  const [chosen, setChosen] = useState<Theme>(initialTheme);
  const forcedScheme = useOrg((s) => corporate(s)?.branding.forceColorScheme ?? null);
  const forced = forcedScheme !== null && forcedScheme !== '';
  const theme: Theme = forced ? (forcedScheme === 'dark' ? 'dark' : 'light') : chosen;

  // Follow the system while the user has made no choice.
  useEffect(() => {
    if (typeof window.matchMedia !== 'function') return;
    const mq = window.matchMedia('(prefers-color-scheme: dark)');
    const onChange = () => {
      if (storage.get(keys.theme) === null) setChosen(systemDark() ? 'dark' : 'light');
    };
    mq.addEventListener('change', onChange);
    return () => mq.removeEventListener('change', onChange);
  }, []);

  useLayoutEffect(() => {
    document.documentElement.classList.toggle('dark', theme === 'dark');
  }, [theme]);

  const toggle = () => {
    const next: Theme = chosen === 'dark' ? 'light' : 'dark';
    storage.set(keys.theme, next);
    setChosen(next);
  };
  return <Ctx.Provider value={{ theme, forced, toggle }}>{children}</Ctx.Provider>;
}
