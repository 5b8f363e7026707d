import { useEffect, useState } from 'react';
import { CHAR_MS, FADE_MS, fadeAt, removeAt, revealFrame } from './reveal';

export function HackReveal({ onDone }: { onDone(): void }) {
  const [text, setText] = useState(() => revealFrame(0));
  const [fading, setFading] = useState(false);
  useEffect(() => {
    const start = performance.now();
    const tick = setInterval(() => {
      const t = performance.now() - start;
      setText(revealFrame(t));
    }, CHAR_MS);
    const f = setTimeout(() => {
      clearInterval(tick);
      setText(revealFrame(Infinity));
      setFading(true);
    }, fadeAt());
    const r = setTimeout(onDone, removeAt());
    return () => {
      clearInterval(tick);
      clearTimeout(f);
      clearTimeout(r);
    };
  }, [onDone]);
  return (
    <div
      className="hack-reveal"
      data-testid="hack-reveal"
      style={{ opacity: fading ? 0 : 1, transition: `opacity ${FADE_MS}ms ease` }}
      aria-live="polite"
    >
      <span>{'</'}</span>
      {text}
      <span>{'/>'}</span>
    </div>
  );
}
