import { act } from 'react';
import { createRoot } from 'react-dom/client';
import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  GLYPHS, ScaleAdapter, atlasAlpha, clearColour, drawAtlas, eyeLayout, grownSize, hash, nextThemeTear, shouldDraw, tearAt,
  themeColour,
} from '../../public/wasm-matrix/gl-utils.js';
import { HackReveal } from './HackReveal';
import { KeySequence, SEQUENCE } from './keys';
import { backgroundParams, isWeakRenderer, resetWeakGraphicsForTest, weakGraphics } from './params';
import { isControl } from './pointer';
import { REVEAL_ALPHABET, revealFrame } from './reveal';

describe('quality parameters', () => {
  it.each([
    // width, dpr, cores, weak → mobile, low, scale, font
    [1280, 2, 8, false, false, false, 2, 16],
    [1280, 2, 4, false, false, true, 2, 16],
    [1280, 2, undefined, false, false, true, 2, 16],
    [1280, 2, 8, true, false, true, 1, 16],
    [768, 3, 8, false, true, true, 1.25, 12],
    [769, 3, 8, false, false, false, 3, 16],
    [400, 3, 8, true, true, true, 1, 12],
  ])('width %i dpr %f cores %s weak %s', (width, dpr, cores, weak, mobile, low, scale, font) => {
    const p = backgroundParams({ width, windowHeight: 900, devicePixelRatio: dpr, cores, weak });
    expect(p).toEqual({ isMobile: mobile, isLowQuality: low, pixelScale: scale, fontSize: font, eyeLine: 360 });
  });

  it.each([
    ['ANGLE (Google, Vulkan 1.3.0 (SwiftShader Device (Subzero)), SwiftShader driver)', true],
    ['llvmpipe (LLVM 15.0.6, 256 bits)', true],
    ['ANGLE (Intel, Intel(R) UHD Graphics 620 Direct3D11)', true],
    ['ANGLE (Intel, Intel(R) Arc(TM) A770 Graphics Direct3D11)', false],
    ['Microsoft Basic Render Driver', true],
    ['ANGLE (NVIDIA, NVIDIA GeForce RTX 3060 Direct3D11)', false],
  ])('weak renderer %s', (name, weak) => {
    expect(isWeakRenderer(name)).toBe(weak);
  });

  it('asks the graphics context once', () => {
    resetWeakGraphicsForTest();
    const probe = vi.fn(() => 'llvmpipe');
    expect([weakGraphics(probe), weakGraphics(probe)]).toEqual([true, true]);
    expect(probe).toHaveBeenCalledTimes(1);
  });
});

describe('renderer rules', () => {
  it('glyph set order', () => {
    expect(GLYPHS.slice(0, 4).join('')).toBe('0101');
    expect([GLYPHS[4], GLYPHS[33], GLYPHS[34], GLYPHS[45], GLYPHS[47], GLYPHS[49], GLYPHS[59], GLYPHS[68]]).toEqual(
      ['ア', 'ホ', '마', 'р', '와', '>', '≥', '◆'],
    );
    expect(GLYPHS.slice(60, 68).filter((g: string) => /^[A-Z]$/.test(g))).toHaveLength(7);
  });

  // Every cell is filled from the glyph's own outline, none by text drawing,
  // which would depend on the fonts of the machine.
  it('atlas glyphs come from their outlines, never from the system fonts', () => {
    const calls: Record<string, number> = {};
    const ctx = new Proxy({} as Record<string, unknown>, {
      get: (t, k: string) => t[k] ?? ((...a: unknown[]) => { calls[k] = (calls[k] ?? 0) + 1; return a; }),
      set: (t, k: string, v) => ((t[k] = v), true),
    });
    drawAtlas(ctx, 16, [0, 230, 255], true, false);
    expect(calls.fillText).toBeUndefined();
    expect(calls.fill).toBe(GLYPHS.length * 11);
    expect(calls.bezierCurveTo).toBeGreaterThan(GLYPHS.length * 11);
  });

  it('theme and atlas colours', () => {
    expect([themeColour(true, true), themeColour(true, false), themeColour(false, true), themeColour(false, false)]).toEqual([
      [178, 51, 255], [106, 0, 209], [0, 230, 255], [0, 119, 182],
    ]);
    expect([clearColour(true), clearColour(false)]).toEqual([[10, 10, 12], [250, 250, 252]]);
    expect([atlasAlpha(0, true, false), atlasAlpha(9, true, false), atlasAlpha(4, false, false), atlasAlpha(10, false, false), atlasAlpha(0, true, true)])
      .toEqual([0.1, 1, 0.4, 1, 1]);
  });

  it('the tear holds for an eighth of a second and fires on about 3 % of them', () => {
    expect(tearAt(10.0)).toEqual(tearAt(10.124));
    expect(tearAt(3).height).toBeCloseTo(hash(24, 24.68), 12);
    let on = 0;
    for (let b = 0; b < 20000; b++) if (tearAt(b / 8).on) on++;
    expect(on / 20000).toBeGreaterThan(0.02);
    expect(on / 20000).toBeLessThan(0.04);
    for (const [x, y] of [[0, 0], [-5, 13.37], [1e5, 24.68]]) expect(hash(x, y) >= 0 && hash(x, y) < 1).toBe(true);
  });

  it('scale adaptation works on 60-frame averages, within 0.75 and the maximum', () => {
    const a = new ScaleAdapter(1.25);
    const feed = (ms: number, n = 60) => {
      let last = null;
      for (let i = 0; i < n; i++) last = a.push(ms);
      return last;
    };
    expect(feed(40, 59)).toBe(null);
    expect(a.push(40)).toBeCloseTo(1.15);
    expect(feed(40)).toBeCloseTo(1.05);
    feed(40); feed(40); feed(40);
    expect(a.scale).toBe(0.75);
    expect(feed(40)).toBe(null);
    expect(feed(20)).toBe(null);
    expect(feed(10)).toBe(1);
    expect(feed(10)).toBe(1.25);
    expect(feed(10)).toBe(null);
    a.setMax(2);
    expect(a.scale).toBe(2);
  });

  it('frame cap, theme tear and buffer growth', () => {
    expect([shouldDraw(115, 100), shouldDraw(116, 100)]).toEqual([false, true]);
    let t = 1, frames = 0;
    while (t > 0) { t = nextThemeTear(t); frames++; }
    expect(frames).toBe(67);
    expect([grownSize(20000, 15000, 20000), grownSize(10000, 12000, 20000), grownSize(10000, 9000, 20000), grownSize(20000, 30000, 20000)]).toEqual([20000, 24000, 10000, 60000]);
  });

  it('eyes: gap by width, shut while connected, gaze scaled', () => {
    const eye = [500, 300, 7.5, -5, 0, 0.3];
    expect(eyeLayout(eye, 1000, false)).toEqual({ left: [390, 300], right: [610, 300], closed: 0.3, gaze: [0.5, 0.5] });
    expect(eyeLayout(eye, 540, true)!.left[0]).toBeCloseTo(500 - 97.2);
    expect(eyeLayout(eye, 200, true)).toMatchObject({ left: [450, 300], closed: 1 });
    expect(eyeLayout(eye.slice(0, 5), 1000, false)).toBe(null);
  });
});

describe('page side', () => {
  const type = (k: KeySequence, keys: string[]) => keys.map((key) => k.press(key));

  it('the key sequence completes only when typed whole; a wrong key starts over', () => {
    const k = new KeySequence();
    expect(type(k, SEQUENCE).at(-1)).toBe(true);
    expect(type(k, [...SEQUENCE.slice(0, 8), 'B', 'A']).at(-1)).toBe(true);
    // One wrong key in the middle: the rest of the sequence is not enough.
    expect(type(k, [...SEQUENCE.slice(0, 5), 'x', ...SEQUENCE.slice(5)]).some(Boolean)).toBe(false);
    expect(type(k, SEQUENCE).at(-1)).toBe(true);
    // A wrong Arrow Up counts as the first key of a new try.
    expect(type(k, ['ArrowUp', 'ArrowUp', 'ArrowUp', ...SEQUENCE.slice(2)]).at(-1)).toBe(false);
    expect(type(k, ['ArrowUp', 'ArrowUp', 'ArrowDown', 'ArrowUp', ...SEQUENCE.slice(1)]).at(-1)).toBe(true);
  });

  it('presses on controls are recognised', () => {
    document.body.innerHTML = '<button><span id="b">x</span></button><a href="#"><i id="a"></i></a><label><b id="l"></b></label><input id="i"><textarea id="t"></textarea><div id="d"><p id="p"></p></div>';
    expect(['b', 'a', 'l', 'i', 't', 'd', 'p'].map((id) => isControl(document.getElementById(id)))).toEqual([true, true, true, true, true, false, false]);
    expect(isControl(null)).toBe(false);
  });

  it('reveal frames uncover one character per 55 ms; blanks stay blank', () => {
    const first = revealFrame(0);
    expect(first).toHaveLength(14);
    expect(first[6]).toBe(' ');
    for (const c of first.replace(' ', '')) expect(REVEAL_ALPHABET).toContain(c);
    expect(revealFrame(54).startsWith('A')).toBe(false);
    expect(revealFrame(55 * 3, undefined, () => 0)).toBe('ACCアアア アアアアアアア');
    expect(revealFrame(55 * 14)).toBe('ACCESS GRANTED');
  });
});

describe('HackReveal', () => {
  afterEach(() => vi.useRealTimers());

  it('holds the full text 1.8 s, fades for 0.5 s, then is removed', () => {
    vi.useFakeTimers();
    const host = document.createElement('div');
    document.body.append(host);
    const done = vi.fn();
    const root = createRoot(host);
    act(() => root.render(<HackReveal onDone={done} />));
    const el = () => host.querySelector('[data-testid="hack-reveal"]') as HTMLElement;
    expect(el().textContent).toMatch(/^<\/.{14}\/>$/);
    act(() => vi.advanceTimersByTime(14 * 55));
    expect(el().textContent).toBe('</ACCESS GRANTED/>');
    act(() => vi.advanceTimersByTime(1799));
    expect(el().style.opacity).toBe('1');
    act(() => vi.advanceTimersByTime(1));
    expect(el().style.opacity).toBe('0');
    act(() => vi.advanceTimersByTime(499));
    expect(done).not.toHaveBeenCalled();
    act(() => vi.advanceTimersByTime(1));
    expect(done).toHaveBeenCalledTimes(1);
    act(() => root.unmount());
  });
});
