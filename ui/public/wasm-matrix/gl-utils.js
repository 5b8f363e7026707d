// Shared helpers of the background renderer: pure rules first, then WebGL.
import { ASCENT, DESCENT, GLYPH_OUTLINES, UNITS_PER_EM } from './glyph-outlines.js?v=3.1.5';

export const ENGINE_VERSION = '3.1.5';

// Must match the engine's glyph count: it takes indices modulo this length.
export const GLYPHS = [
  ...'0101',
  ...'アイウエオカキクケコサシスセソタチツテトナニヌネノハヒフヘホ',
  ...'마미무메모야유요라릴레',
  ...'ро',
  ...'와원',
  ...'>_±÷×=≠≈≡≤≥',
  ...'QVANEPX.',
  '◆',
];
export const FORMATION_LABEL = 'QVANE_VPN.EXE';

export function themeColour(isVpnOn, isDarkMode) {
  if (isVpnOn) return isDarkMode ? [178, 51, 255] : [106, 0, 209];
  return isDarkMode ? [0, 230, 255] : [0, 119, 182];
}

export function clearColour(isDarkMode) {
  return isDarkMode ? [10, 10, 12] : [250, 250, 252];
}

// Opacity of an atlas row: 0..9 fade in, 10 is the white head.
export function atlasAlpha(row, isDarkMode, lowQuality) {
  if (row >= 10 || lowQuality) return 1;
  return ((row + 1) / 10) * (isDarkMode ? 1 : 0.8);
}

export function hash(x, y) {
  const v = Math.sin(12.9898 * x + 78.233 * y) * 43758.5453;
  return v - Math.floor(v);
}

// The horizontal tear, decided once per eighth of a second.
export function tearAt(seconds) {
  const bucket = Math.floor(seconds * 8);
  return { on: hash(bucket, 13.37) >= 0.97, height: hash(bucket, 24.68) };
}

export const FRAME_MIN_MS = 16;
export const shouldDraw = (now, lastDrawn) => now - lastDrawn >= FRAME_MIN_MS;

// Lowers the resolution under load and raises it again with headroom.
export class ScaleAdapter {
  constructor(max) {
    this.max = max;
    this.scale = max;
    this.times = [];
  }
  setMax(max) {
    this.max = max;
    this.scale = max;
    this.times = [];
  }
  reset() {
    this.times = [];
  }
  // Returns the new scale when it changes, else null.
  push(ms) {
    this.times.push(ms);
    if (this.times.length < 60) return null;
    const avg = this.times.reduce((a, b) => a + b, 0) / this.times.length;
    this.times = [];
    let next = this.scale;
    if (avg > 25 && this.scale > 0.75) next = Math.max(0.75, Math.round((this.scale - 0.1) * 100) / 100);
    else if (avg < 15 && this.scale < this.max) next = Math.min(this.max, this.scale + 0.25);
    if (next === this.scale) return null;
    this.scale = next;
    return next;
  }
}

// The theme-change tear: starts at 1, fades by 0.015 a frame.
export const nextThemeTear = (t) => Math.max(0, t - 0.015);

// Where the two eyes go, from the engine's one eye element.
export function eyeLayout(eye, width, isVpnOn) {
  if (!eye || eye.length < 6) return null;
  const gap = width <= 768 ? Math.max(50, 0.18 * width) : 110;
  return {
    left: [eye[0] - gap, eye[1]],
    right: [eye[0] + gap, eye[1]],
    closed: isVpnOn ? 1 : eye[5],
    gaze: [eye[2] / 15, eye[3] / -10],
  };
}

// Grows a float buffer to twice the need, never shrinks it.
export function grownSize(current, needed, floor) {
  if (needed <= current) return current;
  return Math.max(floor, needed * 2);
}

export function compile(gl, type, src) {
  const s = gl.createShader(type);
  gl.shaderSource(s, src);
  gl.compileShader(s);
  if (!gl.getShaderParameter(s, gl.COMPILE_STATUS)) throw new Error(`shader: ${gl.getShaderInfoLog(s)}`);
  return s;
}

export function program(gl, vs, fs, uniforms) {
  const p = gl.createProgram();
  gl.attachShader(p, compile(gl, gl.VERTEX_SHADER, vs));
  gl.attachShader(p, compile(gl, gl.FRAGMENT_SHADER, fs));
  gl.linkProgram(p);
  if (!gl.getProgramParameter(p, gl.LINK_STATUS)) throw new Error(`program: ${gl.getProgramInfoLog(p)}`);
  const u = {};
  for (const name of uniforms) u[name] = gl.getUniformLocation(p, name);
  return { p, u };
}

export function texture(gl, w, h) {
  const t = gl.createTexture();
  gl.bindTexture(gl.TEXTURE_2D, t);
  gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, w, h, 0, gl.RGBA, gl.UNSIGNED_BYTE, null);
  gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.LINEAR);
  gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, gl.LINEAR);
  gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_S, gl.CLAMP_TO_EDGE);
  gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_T, gl.CLAMP_TO_EDGE);
  return t;
}

// A glyph's outline as drawing steps, parsed once: [op, ...numbers].
const outlineSteps = new Map();
function stepsOf(g) {
  let steps = outlineSteps.get(g);
  if (steps) return steps;
  const o = GLYPH_OUTLINES[g];
  steps = [];
  if (o) {
    const arity = { M: 2, L: 2, H: 1, V: 1, C: 6, Q: 4, Z: 0 };
    for (const m of o[1].matchAll(/([MLHVCQZ])([^MLHVCQZ]*)/g)) {
      const n = (m[2].match(/-?\d*\.?\d+/g) ?? []).map(Number);
      if (m[1] === 'Z') steps.push(['Z']);
      // Repeated operands repeat the step; after a move they draw lines.
      for (let i = 0; i + arity[m[1]] <= n.length && arity[m[1]] > 0; i += arity[m[1]]) {
        steps.push([i > 0 && m[1] === 'M' ? 'L' : m[1], ...n.slice(i, i + arity[m[1]])]);
      }
    }
  }
  outlineSteps.set(g, steps);
  return steps;
}

// Fills glyph g from its outline, centred on (x, y), `px` pixels to the em.
// Every glyph of the set has one; a glyph without would fall back to the
// system's fonts.
export function drawGlyph(ctx, g, x, y, px) {
  const steps = stepsOf(g);
  if (!steps.length) {
    ctx.fillText(g, x, y);
    return;
  }
  const s = px / UNITS_PER_EM;
  ctx.save();
  // Centre the advance across and the em box (descent to ascent) down.
  ctx.translate(x - (GLYPH_OUTLINES[g][0] * s) / 2, y + ((ASCENT + DESCENT) / 2) * s);
  ctx.scale(s, -s);
  ctx.beginPath();
  let cx = 0, cy = 0;
  for (const [op, ...n] of steps) {
    if (op === 'M') ctx.moveTo((cx = n[0]), (cy = n[1]));
    else if (op === 'L') ctx.lineTo((cx = n[0]), (cy = n[1]));
    else if (op === 'H') ctx.lineTo((cx = n[0]), cy);
    else if (op === 'V') ctx.lineTo(cx, (cy = n[0]));
    else if (op === 'C') ctx.bezierCurveTo(n[0], n[1], n[2], n[3], (cx = n[4]), (cy = n[5]));
    else if (op === 'Q') ctx.quadraticCurveTo(n[0], n[1], (cx = n[2]), (cy = n[3]));
    else ctx.closePath();
  }
  ctx.fill();
  ctx.restore();
}

// Atlas canvas: one column per glyph, 11 rows of fontSize-square cells.
export function drawAtlas(ctx, cell, colour, isDarkMode, lowQuality) {
  const clear = clearColour(isDarkMode);
  ctx.clearRect(0, 0, cell * GLYPHS.length, cell * 11);
  ctx.font = `bold ${Math.floor(cell * 0.8)}px monospace`;
  ctx.textAlign = 'center';
  ctx.textBaseline = 'middle';
  for (let row = 0; row < 11; row++) {
    let rgb = row === 10 ? [255, 255, 255] : colour;
    const a = atlasAlpha(row, isDarkMode, lowQuality);
    // Opaque rows in low quality still fade, towards the clear colour.
    if (lowQuality && row < 10) rgb = rgb.map((c, i) => Math.round(clear[i] + (c - clear[i]) * ((row + 1) / 10)));
    ctx.fillStyle = `rgba(${rgb[0]},${rgb[1]},${rgb[2]},${a})`;
    GLYPHS.forEach((g, col) => drawGlyph(ctx, g, col * cell + cell / 2, row * cell + cell / 2, Math.floor(cell * 0.8)));
  }
}
