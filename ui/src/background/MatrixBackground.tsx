import { useCallback, useEffect, useRef, useState } from 'react';
import { useTheme } from '../components/Theme';
import { HackReveal } from './HackReveal';
import { type Background, startBackground } from './host';

export function MatrixBackground({ isVpnOn, showEyes }: { isVpnOn: boolean; showEyes: boolean }) {
  const { theme } = useTheme();
  const ref = useRef<HTMLDivElement>(null);
  const bg = useRef<Background | null>(null);
  const look = { isVpnOn, isDarkMode: theme === 'dark', showEyes };
  const lookRef = useRef(look);
  lookRef.current = look;
  const [granted, setGranted] = useState(0);

  useEffect(() => {
    const b = startBackground(ref.current!, lookRef.current, () => setGranted((n) => n + 1));
    bg.current = b;
    return () => {
      b.stop();
      bg.current = null;
    };
  }, []);

  useEffect(() => {
    bg.current?.update({ isVpnOn, isDarkMode: look.isDarkMode, showEyes });
  }, [isVpnOn, look.isDarkMode, showEyes]);

  const done = useCallback(() => setGranted(0), []);
  return (
    <>
      <div ref={ref} className="matrix-bg" data-testid="matrix-background" data-eyes={showEyes ? 'shown' : 'hidden'} aria-hidden="true" />
      {granted > 0 && <HackReveal key={granted} onDone={done} />}
    </>
  );
}
