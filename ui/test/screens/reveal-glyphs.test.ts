import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { REVEAL_ALPHABET, REVEAL_TEXT, revealDoneAt, revealFrame } from '../../src/background/reveal';
import { launch, open } from './harness';
import { watchBackground } from './matrix';

vi.setConfig({ testTimeout: 120_000 });

// The browser sees the system's fonts less every font that covers Japanese,
// so that this machine is one without a CJK font whatever it has installed.
const fontDir = mkdtempSync(path.join(os.tmpdir(), 'qv-fonts-'));
const fontConfig = path.join(fontDir, 'fonts.conf');
writeFileSync(
  fontConfig,
  `<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">
<fontconfig>
  <include ignore_missing="yes">/etc/fonts/fonts.conf</include>
  <selectfont><rejectfont><pattern><patelt name="lang"><string>ja</string></patelt></pattern></rejectfont></selectfont>
</fontconfig>
`,
);

let browser: Browser;
beforeAll(async () => {
  browser = await launch([], { FONTCONFIG_FILE: fontConfig });
});
afterAll(async () => {
  await browser?.close();
  rmSync(fontDir, { recursive: true, force: true });
});

const alphabet = [...REVEAL_ALPHABET];
const katakana = alphabet.filter((c) => /\p{Script=Katakana}/u.test(c));
// The reveal's fonts without the page's own face.
const PLAIN = 'ui-monospace, monospace';
type Bits = { bits: string; ink: number };

// The reveal's text on black, nothing else drawn; `fontFamily` replaces the
// reveal's own fonts when given. Returns the text's pixels as ink bits.
async function textBits(page: Page, fontFamily?: string): Promise<Bits> {
  const clip = await page.evaluate((family) => {
    const style = document.createElement('style');
    style.id = 'reveal-only';
    style.textContent =
      'html, body { background: #000 !important; } * { visibility: hidden !important; animation: none !important; }' +
      ' .hack-reveal, .hack-reveal * { visibility: visible !important; }' +
      (family ? ` .hack-reveal { font-family: ${family} !important; }` : '');
    document.head.append(style);
    const text = [...document.querySelector('[data-testid="hack-reveal"]')!.childNodes].find((n) => n.nodeType === Node.TEXT_NODE)!;
    const range = document.createRange();
    range.selectNodeContents(text);
    const r = range.getBoundingClientRect();
    const x = Math.floor(r.left), y = Math.floor(r.top);
    return { x, y, width: Math.ceil(r.right) - x, height: Math.ceil(r.bottom) - y };
  }, fontFamily ?? '');
  // A face still loading draws nothing yet.
  await page.evaluate(() => document.fonts.ready);
  const png = await page.screenshot({ clip, animations: 'disabled' });
  await page.evaluate(() => document.getElementById('reveal-only')!.remove());
  return page.evaluate(async (bytes) => {
    const img = await createImageBitmap(new Blob([new Uint8Array(bytes)], { type: 'image/png' }));
    const c = new OffscreenCanvas(img.width, img.height);
    const ctx = c.getContext('2d')!;
    ctx.drawImage(img, 0, 0);
    const px = ctx.getImageData(0, 0, img.width, img.height).data;
    let bits = `${img.width}x${img.height}:`, ink = 0;
    for (let i = 0; i < px.length; i += 4) {
      // The glyphs' own green, not their glow.
      const on = px[i + 1] > 200;
      bits += on ? '1' : '0';
      ink += on ? 1 : 0;
    }
    return { bits, ink };
  }, [...png]);
}

// The reveal's scrambled letters on a machine without a CJK font: the page
// must bring its own katakana, else each is drawn as the same empty box.
// Letters and digits keep the monospace face.
describe('ACCESS GRANTED reveal', () => {
  it('draws each katakana of its alphabet as a shape of its own without a CJK font on the system', async () => {
    expect(katakana).toHaveLength(15);
    // The page's timers stand still, so a reveal stays on its first frame.
    const o = await open(browser, { settings: { reduceMotion: false }, pausedClock: true, init: [watchBackground] });
    await o.page.waitForFunction(() => typeof (window as any).__workers?.[0]?.onmessage === 'function', null, { timeout: 30_000 });
    // The scramble takes the letter Math.random points at.
    await o.page.evaluate((n) => {
      Math.random = () => ((window as any).__letter + 0.5) / n;
    }, alphabet.length);
    const shown = (text: string) =>
      o.page.waitForFunction((t) => document.querySelector('[data-testid="hack-reveal"]')?.textContent === t, `</${text}/>`);

    const drawn: { k: string; shipped: Bits; plain: Bits }[] = [];
    for (const k of [...katakana, '7', '#']) {
      const frame = revealFrame(0, REVEAL_TEXT, () => (alphabet.indexOf(k) + 0.5) / alphabet.length);
      expect(frame).toContain(k);
      // As if the renderer reported the game won; each report starts the reveal again.
      await o.page.evaluate((i) => {
        (window as any).__letter = i;
        (window as any).__workers[0].onmessage({ data: { type: 'ACCESS_GRANTED' } });
      }, alphabet.indexOf(k));
      await shown(frame);
      drawn.push({ k, shipped: await textBits(o.page), plain: await textBits(o.page, PLAIN) });
    }
    // Uncovered in full: the monospace face alone.
    await o.page.clock.runFor(revealDoneAt());
    await shown(REVEAL_TEXT);
    const uncovered = { shipped: await textBits(o.page), plain: await textBits(o.page, PLAIN) };
    await o.close();

    expect(uncovered.shipped.ink).toBeGreaterThan(100);
    expect(uncovered.shipped.bits).toBe(uncovered.plain.bits);
    const kana = drawn.filter((d) => katakana.includes(d.k));
    for (const d of drawn.filter((d) => !katakana.includes(d.k))) expect(d.shipped.bits, d.k).toBe(d.plain.bits);

    // With the system's fonts alone the katakana must all be the same box, or
    // a CJK font got past the font config and the fault cannot show.
    const boxes = new Set(kana.map((d) => d.plain.bits));
    expect(boxes.size, 'katakana in the system fonts alone are one box').toBe(1);

    const seen = new Map<string, string>();
    for (const d of kana) {
      expect(d.shipped.ink, d.k).toBeGreaterThan(100);
      expect(boxes.has(d.shipped.bits), `${d.k} is drawn as the box`).toBe(false);
      expect(seen.get(d.shipped.bits), `${d.k} is drawn like ${seen.get(d.shipped.bits)}`).toBeUndefined();
      seen.set(d.shipped.bits, d.k);
    }
  });
});
