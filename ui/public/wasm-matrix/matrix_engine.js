// Loader of the rain simulation (matrix-engine 0.1.0).
let wasm = null;

// source: a URL, a Response, bytes or a compiled WebAssembly.Module.
export default async function init(source) {
  let instance;
  if (source instanceof WebAssembly.Module) {
    instance = await WebAssembly.instantiate(source, {});
  } else if (source instanceof ArrayBuffer || ArrayBuffer.isView(source)) {
    ({ instance } = await WebAssembly.instantiate(source, {}));
  } else {
    const res = source instanceof Response ? source : await fetch(source);
    if (!res.ok) throw new Error(`${res.status} ${res.statusText || 'fetch failed'} for ${res.url}`);
    ({ instance } = await WebAssembly.instantiate(await res.arrayBuffer(), {}));
  }
  wasm = instance.exports;
  return wasm;
}

export function memory() {
  return wasm.memory;
}

// One simulation per module instance.
export class MatrixEngine {
  constructor(width, height, fontSize) {
    if (!wasm) throw new Error('matrix engine not initialised');
    this.w = wasm;
    wasm.engine_new(width, height, fontSize);
  }
  tick() { this.w.tick(); }
  resize(width, height, fontSize) { this.w.resize(width, height, fontSize); }
  set_mobile(on) { this.w.set_mobile(on ? 1 : 0); }
  set_vpn_status(on) { this.w.set_vpn_status(on ? 1 : 0); }
  set_eye_anchor(y) { this.w.set_eye_anchor(y); }
  set_drawing(on) { this.w.set_drawing(on ? 1 : 0); }
  update_mouse(x, y) { this.w.update_mouse(x, y); }
  kinetic_swipe(x, y) { this.w.kinetic_swipe(x, y); }
  set_tilt(x, y) { this.w.set_tilt(x, y); }
  trigger_shockwave(x, y) { this.w.trigger_shockwave(x, y); }
  trigger_glitch(x, y) { this.w.trigger_glitch(x, y); }
  trigger_text_formation() { this.w.trigger_text_formation(); }
  click_target(x, y) { return this.w.click_target(x, y); }
  has_active_shockwave() { return this.w.has_active_shockwave() !== 0; }
  get_shockwave_x() { return this.w.get_shockwave_x(); }
  get_shockwave_y() { return this.w.get_shockwave_y(); }
  get_shockwave_radius() { return this.w.get_shockwave_radius(); }
  render_ptr() { return this.w.render_ptr(); }
  render_len() { return this.w.render_len(); }
  glitch_ptr() { return this.w.glitch_ptr(); }
  glitch_len() { return this.w.glitch_len(); }
  eye_ptr() { return this.w.eye_ptr(); }
  eye_len() { return this.w.eye_len(); }
  glyph_count() { return this.w.glyph_count(); }
  target_x(i) { return this.w.target_x(i); }
  target_y(i) { return this.w.target_y(i); }
}
