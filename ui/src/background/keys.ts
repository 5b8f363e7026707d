// The hidden key sequence that makes the rain spell the program's label.
export const SEQUENCE = ['ArrowUp', 'ArrowUp', 'ArrowDown', 'ArrowDown', 'ArrowLeft', 'ArrowRight', 'ArrowLeft', 'ArrowRight', 'b', 'a'];

const norm = (k: string) => (k.length === 1 ? k.toLowerCase() : k);

export class KeySequence {
  private at = 0;
  // True when this key completes the sequence.
  press(key: string): boolean {
    const k = norm(key);
    if (k === SEQUENCE[this.at]) {
      this.at++;
      if (this.at === SEQUENCE.length) {
        this.at = 0;
        return true;
      }
      return false;
    }
    // A wrong Arrow Up may already be the start of a new try.
    this.at = k === SEQUENCE[0] ? 1 : 0;
    return false;
  }
}
