// Timing of the "ACCESS GRANTED" reveal.
export const REVEAL_TEXT = 'ACCESS GRANTED';
export const REVEAL_ALPHABET = 'アイウエオカキクケコサシスセソ0123456789#$%&*<>/\\';
export const CHAR_MS = 55;
export const HOLD_MS = 1800;
export const FADE_MS = 500;

export const revealDoneAt = (text = REVEAL_TEXT) => text.length * CHAR_MS;
export const fadeAt = (text = REVEAL_TEXT) => revealDoneAt(text) + HOLD_MS;
export const removeAt = (text = REVEAL_TEXT) => fadeAt(text) + FADE_MS;

// The text after `elapsed` ms: uncovered from the left, scrambled beyond; blanks stay blank.
export function revealFrame(elapsed: number, text = REVEAL_TEXT, rand: () => number = Math.random): string {
  const shown = Math.min(text.length, Math.floor(elapsed / CHAR_MS));
  let out = text.slice(0, shown);
  for (let i = shown; i < text.length; i++) {
    out += text[i] === ' ' ? ' ' : REVEAL_ALPHABET[Math.floor(rand() * REVEAL_ALPHABET.length) % REVEAL_ALPHABET.length];
  }
  return out;
}
