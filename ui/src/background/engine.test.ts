// @vitest-environment node
import { readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { beforeAll, describe, expect, it } from 'vitest';
import { buildWasm } from '../../scripts/build-wasm.mjs';
import init, { MatrixEngine } from '../../public/wasm-matrix/matrix_engine.js';
import { FORMATION_LABEL, GLYPHS } from '../../public/wasm-matrix/gl-utils.js';

let wasm: any;
beforeAll(async () => {
  const out = buildWasm(path.join(tmpdir(), `qv-matrix-${process.pid}.wasm`));
  wasm = await init(readFileSync(out));
}, 120_000); // clang is slow on a busy machine

const view = (e: MatrixEngine, which: 'render' | 'glitch' | 'eye') =>
  new Float32Array(wasm.memory.buffer, (e as any)[`${which}_ptr`](), (e as any)[`${which}_len`]());

describe('matrix engine module', () => {
  it('output arrays come in whole elements, glyph indices stay inside the 69-glyph set', () => {
    const e = new MatrixEngine(1280, 800, 16);
    expect(e.glyph_count()).toBe(69);
    expect(GLYPHS).toHaveLength(69);
    e.trigger_glitch(300, 300);
    for (let i = 0; i < 300; i++) e.tick();
    const rain = view(e, 'render');
    expect(rain.length).toBeGreaterThan(500);
    expect(rain.length % 5).toBe(0);
    expect(e.glitch_len() % 5).toBe(0);
    expect(e.eye_len()).toBe(6);
    for (let i = 0; i < rain.length; i += 5) {
      expect(Number.isInteger(rain[i + 2]) && rain[i + 2] >= 0 && rain[i + 2] < 69).toBe(true);
      expect(rain[i + 3] >= 0 && rain[i + 3] <= 10).toBe(true);
    }
    // The targets fall among the rain as the last glyph.
    expect(Array.from({ length: rain.length / 5 }, (_, i) => rain[i * 5 + 2]).filter((g) => g === 68)).toHaveLength(3);
  });

  it('a burst leaves interference blocks and a shock wave that grows and ends', () => {
    const e = new MatrixEngine(800, 600, 16);
    e.tick();
    e.trigger_glitch(400, 300);
    e.tick();
    expect(e.glitch_len()).toBeGreaterThan(0);
    const blocks = view(e, 'glitch');
    for (let i = 4; i < blocks.length; i += 5) expect([0, 1, 2]).toContain(blocks[i]);
    expect(e.has_active_shockwave()).toBe(true);
    expect([e.get_shockwave_x(), e.get_shockwave_y()]).toEqual([400, 300]);
    const r = e.get_shockwave_radius();
    e.tick();
    expect(e.get_shockwave_radius()).toBeGreaterThan(r);
    for (let i = 0; i < 400; i++) e.tick();
    expect(e.has_active_shockwave()).toBe(false);
  });

  it('click_target answers -1 on a miss, 1, 2 and 3 for hits, then counts again', () => {
    const e = new MatrixEngine(800, 600, 16);
    e.tick();
    expect(e.click_target(-500, -500)).toBe(-1);
    const hit = () => {
      e.tick();
      return e.click_target(wasm.target_x(0), wasm.target_y(0));
    };
    expect([hit(), hit(), hit(), hit()]).toEqual([1, 2, 3, 1]);
    expect(e.has_active_shockwave()).toBe(true);
  });

  it('the formation spells the label with the renderer glyph set', () => {
    const e = new MatrixEngine(1024, 768, 16);
    e.tick();
    e.trigger_text_formation();
    for (let i = 0; i < 130; i++) e.tick();
    const rain = view(e, 'render');
    const label: { x: number; g: string }[] = [];
    for (let i = 0; i < rain.length; i += 5) if (Math.abs(rain[i + 4] - 1.4) < 1e-6) label.push({ x: rain[i], g: GLYPHS[rain[i + 2]] });
    expect(label.sort((a, b) => a.x - b.x).map((l) => l.g).join('')).toBe(FORMATION_LABEL);
    expect(FORMATION_LABEL).toHaveLength(13);
    expect(FORMATION_LABEL.endsWith('_VPN.EXE')).toBe(true);
    for (let i = 0; i < 300; i++) e.tick();
    const after = view(e, 'render');
    for (let i = 4; i < after.length; i += 5) expect(Math.abs(after[i] - 1.4) < 1e-6).toBe(false);
  });

  it('eyes: one element on the eye line, shut while the tunnel is on', () => {
    const e = new MatrixEngine(800, 600, 16);
    e.set_eye_anchor(240);
    e.set_vpn_status(true);
    for (let i = 0; i < 5; i++) e.tick();
    const eye = view(e, 'eye');
    expect([eye[0], eye[1], eye[5]]).toEqual([400, 240, 1]);
    e.set_vpn_status(false);
    e.update_mouse(800, 600);
    let opened = false;
    for (let i = 0; i < 60; i++) {
      e.tick();
      if (view(e, 'eye')[5] < 1) opened = true;
    }
    expect(opened).toBe(true);
    const g = view(e, 'eye');
    expect(g[2]).toBeGreaterThan(0); // looks right, towards the pointer
    expect(Math.abs(g[2])).toBeLessThanOrEqual(15);
    expect(Math.abs(g[3])).toBeLessThanOrEqual(10);
  });
});
