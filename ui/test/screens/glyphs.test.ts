import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser } from 'playwright-core';
import { launch, open } from './harness';

let browser: Browser;
beforeAll(async () => {
  browser = await launch();
});
afterAll(async () => {
  await browser?.close();
});

// The rain's atlas in a browser that has no CJK font (as on a machine without
// one installed): every glyph must have ink of its own. A glyph the fonts lack
// is drawn as the same empty box, so two cells alike would show the fault.
describe('rain glyphs', () => {
  it('every glyph of the atlas is drawn, each one different', async () => {
    const o = await open(browser, { settings: { reduceMotion: true } });
    // As text: the test runner would rewrite an import() written in a function.
    const cells: { g: string; bits: string; ink: number }[] = await o.page.evaluate(`(async () => {
      const m = await import('/wasm-matrix/gl-utils.js?v=3.1.5');
      const cell = 16, n = m.GLYPHS.length;
      const c = new OffscreenCanvas(cell * n, cell * 11);
      const ctx = c.getContext('2d');
      m.drawAtlas(ctx, cell, [0, 230, 255], true, false);
      // Row 10: the white heads, fully opaque.
      const px = ctx.getImageData(0, cell * 10, cell * n, cell).data;
      return m.GLYPHS.map((g, col) => {
        let bits = '', ink = 0;
        for (let y = 0; y < cell; y++)
          for (let x = 0; x < cell; x++) {
            const on = px[(y * cell * n + col * cell + x) * 4 + 3] > 127;
            bits += on ? '1' : '0';
            ink += on ? 1 : 0;
          }
        return { g, bits, ink };
      });
    })()`);
    await o.close();
    expect(cells).toHaveLength(69);
    for (const c of cells) expect(c.ink, c.g).toBeGreaterThan(0);
    // "0101" repeats its two digits; every other glyph is a shape of its own.
    const distinct = new Map<string, string>();
    for (const c of cells.slice(2)) {
      if (c.g === '0' || c.g === '1') continue;
      expect(distinct.get(c.bits), `${c.g} is drawn like ${distinct.get(c.bits)}`).toBeUndefined();
      distinct.set(c.bits, c.g);
    }
  });
});
