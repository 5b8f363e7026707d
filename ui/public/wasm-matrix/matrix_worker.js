// The background renderer. Runs as a module worker with an offscreen canvas,
// or on the page thread, where the page drives createRenderer's handler.
import {
  ENGINE_VERSION, GLYPHS, ScaleAdapter, clearColour, drawAtlas, eyeLayout, grownSize, nextThemeTear,
  program, shouldDraw, tearAt, texture, themeColour,
} from './gl-utils.js?v=3.1.5';
import * as S from './shaders.js?v=3.1.5';

const RAIN_FLOOR = 20000;
const BLOCK_FLOOR = 2000;

export function createRenderer(post, env = {}) {
  const raf = env.raf ?? ((cb) => (typeof requestAnimationFrame === 'function' ? requestAnimationFrame(cb) : setTimeout(() => cb(performance.now()), 16)));
  const caf = env.caf ?? ((id) => (typeof cancelAnimationFrame === 'function' ? cancelAnimationFrame(id) : clearTimeout(id)));
  let gl = null, canvas = null, engine = null, mem = null;
  let p = null;                       // parameters of the latest INIT/RESIZE
  let progs = null, vaos = null, bufs = null, atlasTex = null, sceneTex = null, fbo = null;
  let rainCap = 10000, blockCap = 2000;
  let running = false, frameId = 0, lastDrawn = -Infinity, lastFrame = 0;
  let clock = 0;                      // animation time, advanced only while drawing
  let themeTear = 0, frames = 0, statsAt = 0;
  let drawMsSum = 0, drawn = 0;       // draw time since the last STATS
  let eyesShown = null;               // closedness drawn last frame, null when hidden
  let scaler = null;
  let theme = { isVpnOn: false, isDarkMode: true, showEyes: true };
  let disposed = false;
  let lost = false, paused = false;

  function deviceSize(scale) {
    return [Math.max(1, Math.round(p.width * scale)), Math.max(1, Math.round(p.height * scale))];
  }

  function applySize(scale) {
    const [w, h] = deviceSize(scale);
    canvas.width = w;
    canvas.height = h;
    gl.bindTexture(gl.TEXTURE_2D, sceneTex);
    gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, w, h, 0, gl.RGBA, gl.UNSIGNED_BYTE, null);
  }

  function buildAtlas() {
    const cell = p.fontSize;
    const w = cell * GLYPHS.length, h = cell * 11;
    const c = typeof OffscreenCanvas === 'function' ? new OffscreenCanvas(w, h) : Object.assign(document.createElement('canvas'), { width: w, height: h });
    drawAtlas(c.getContext('2d'), cell, themeColour(theme.isVpnOn, theme.isDarkMode), theme.isDarkMode, p.isLowQuality);
    gl.bindTexture(gl.TEXTURE_2D, atlasTex);
    gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, gl.RGBA, gl.UNSIGNED_BYTE, c);
  }

  function instanced(buffer, floats) {
    const vao = gl.createVertexArray();
    gl.bindVertexArray(vao);
    gl.bindBuffer(gl.ARRAY_BUFFER, buffer);
    gl.bufferData(gl.ARRAY_BUFFER, floats * 4, gl.DYNAMIC_DRAW);
    gl.enableVertexAttribArray(0);
    gl.vertexAttribPointer(0, 4, gl.FLOAT, false, 20, 0);
    gl.vertexAttribDivisor(0, 1);
    gl.enableVertexAttribArray(1);
    gl.vertexAttribPointer(1, 1, gl.FLOAT, false, 20, 16);
    gl.vertexAttribDivisor(1, 1);
    gl.bindVertexArray(null);
    return vao;
  }

  // Uploads an engine array in place; grows the buffer only when it must.
  function upload(which, ptr, len) {
    const cap = which === 'rain' ? rainCap : blockCap;
    const grown = grownSize(cap, len, which === 'rain' ? RAIN_FLOOR : BLOCK_FLOOR);
    gl.bindBuffer(gl.ARRAY_BUFFER, bufs[which]);
    if (grown !== cap) {
      gl.bufferData(gl.ARRAY_BUFFER, grown * 4, gl.DYNAMIC_DRAW);
      if (which === 'rain') rainCap = grown; else blockCap = grown;
    }
    if (len > 0) gl.bufferSubData(gl.ARRAY_BUFFER, 0, new Float32Array(mem.buffer, ptr, len));
  }

  function frame(now) {
    if (!running || disposed) return;
    frameId = raf(frame);
    if (!shouldDraw(now, lastDrawn)) return;
    const dt = lastDrawn === -Infinity ? 16 : Math.min(now - lastDrawn, 50);
    lastDrawn = now;
    clock += dt / 1000;
    const t0 = performance.now();
    draw();
    frames++;
    const spent = performance.now() - t0;
    drawMsSum += spent;
    drawn++;
    const changed = scaler.push(spent + (lastFrame ? Math.max(0, dt - 16) : 0));
    lastFrame = dt;
    if (changed !== null) applySize(changed);
    if (now - statsAt >= 1000) {
      post({ type: 'STATS', at: now, frames, clock, scale: scaler.scale, drawMs: drawMsSum / drawn, eyes: eyesShown });
      statsAt = now;
      drawMsSum = 0;
      drawn = 0;
    }
  }

  function draw() {
    engine.tick();
    const scale = scaler.scale;
    const [w, h] = [canvas.width, canvas.height];
    const colour = themeColour(theme.isVpnOn, theme.isDarkMode).map((c) => c / 255);
    const clear = clearColour(theme.isDarkMode).map((c) => c / 255);

    gl.bindFramebuffer(gl.FRAMEBUFFER, fbo);
    gl.viewport(0, 0, w, h);
    gl.clearColor(clear[0], clear[1], clear[2], 1);
    gl.clear(gl.COLOR_BUFFER_BIT);
    gl.disable(gl.BLEND);
    gl.useProgram(progs.scene.p);
    gl.uniform1f(progs.scene.u.u_time, clock);
    gl.uniform3fv(progs.scene.u.u_accent, colour);
    gl.uniform3fv(progs.scene.u.u_clear, clear);
    gl.uniform1f(progs.scene.u.u_cars, p.isLowQuality ? 2 : 8);
    gl.bindVertexArray(vaos.empty);
    gl.drawArrays(gl.TRIANGLES, 0, 3);

    gl.enable(gl.BLEND);
    gl.blendFunc(gl.SRC_ALPHA, gl.ONE_MINUS_SRC_ALPHA);
    const rainLen = engine.render_len();
    upload('rain', engine.render_ptr(), rainLen);
    gl.useProgram(progs.rain.p);
    gl.uniform2f(progs.rain.u.u_res, p.width, p.height);
    gl.uniform1f(progs.rain.u.u_cell, p.fontSize);
    gl.uniform2f(progs.rain.u.u_mouse, mouse[0], mouse[1]);
    gl.uniform1f(progs.rain.u.u_glyphs, GLYPHS.length);
    gl.activeTexture(gl.TEXTURE0);
    gl.bindTexture(gl.TEXTURE_2D, atlasTex);
    gl.uniform1i(progs.rain.u.u_atlas, 0);
    gl.bindVertexArray(vaos.rain);
    gl.drawArraysInstanced(gl.TRIANGLES, 0, 6, rainLen / 5);

    const blockLen = engine.glitch_len();
    upload('blocks', engine.glitch_ptr(), blockLen);
    gl.useProgram(progs.blocks.p);
    gl.uniform2f(progs.blocks.u.u_res, p.width, p.height);
    gl.uniform3fv(progs.blocks.u.u_theme, colour);
    gl.uniform3fv(progs.blocks.u.u_clear, clear);
    gl.bindVertexArray(vaos.blocks);
    if (blockLen > 0) gl.drawArraysInstanced(gl.TRIANGLES, 0, 6, blockLen / 5);

    gl.disable(gl.BLEND);
    gl.bindFramebuffer(gl.FRAMEBUFFER, null);
    gl.viewport(0, 0, w, h);
    const u = progs.post.u;
    gl.useProgram(progs.post.p);
    gl.bindTexture(gl.TEXTURE_2D, sceneTex);
    gl.uniform1i(u.u_scene, 0);
    gl.uniform2f(u.u_res, w, h);
    gl.uniform1f(u.u_scale, scale);
    gl.uniform1f(u.u_time, clock);
    gl.uniform1f(u.u_curve, p.isLowQuality ? 0 : 18);
    const tear = tearAt(clock);
    gl.uniform2f(u.u_tear, tear.on ? 1 : 0, tear.height);
    gl.uniform4f(u.u_shock, engine.get_shockwave_x(), engine.get_shockwave_y(), engine.get_shockwave_radius(), engine.has_active_shockwave() ? 1 : 0);
    gl.uniform1f(u.u_themeTear, themeTear);
    themeTear = nextThemeTear(themeTear);
    const eyeLen = engine.eye_len();
    const eyes = theme.showEyes && eyeLen === 6 ? eyeLayout(new Float32Array(mem.buffer, engine.eye_ptr(), eyeLen), p.width, theme.isVpnOn) : null;
    eyesShown = eyes ? eyes.closed : null;
    if (eyes) {
      gl.uniform4f(u.u_eyes, eyes.left[0], eyes.right[0], eyes.left[1], 1);
      gl.uniform3f(u.u_eyeState, eyes.closed, eyes.gaze[0], eyes.gaze[1]);
    } else gl.uniform4f(u.u_eyes, 0, 0, 0, 0);
    gl.uniform1f(u.u_lens, p.isLowQuality ? 0 : 1);
    gl.uniform3fv(u.u_theme, colour);
    gl.bindVertexArray(vaos.empty);
    gl.drawArrays(gl.TRIANGLES, 0, 3);
  }

  function start() {
    if (running || disposed || lost) return;
    running = true;
    lastDrawn = -Infinity;
    lastFrame = 0;
    scaler.reset();
    frameId = raf(frame);
  }

  function stop() {
    running = false;
    caf(frameId);
  }

  const mouse = [-1e4, -1e4];

  // Programs, buffers, textures and the atlas: made at start and again when a
  // lost context comes back.
  function setupGl() {
    rainCap = 10000;
    blockCap = 2000;
    const [w, h] = [canvas.width, canvas.height];
    progs = {
      rain: program(gl, S.RAIN_VS, S.RAIN_FS, ['u_res', 'u_cell', 'u_mouse', 'u_glyphs', 'u_atlas']),
      blocks: program(gl, S.BLOCK_VS, S.BLOCK_FS, ['u_res', 'u_theme', 'u_clear']),
      scene: program(gl, S.SCENE_VS, S.SCENE_FS, ['u_time', 'u_accent', 'u_clear', 'u_cars']),
      post: program(gl, S.POST_VS, S.POST_FS, ['u_scene', 'u_res', 'u_scale', 'u_time', 'u_curve', 'u_tear', 'u_shock', 'u_themeTear', 'u_eyes', 'u_eyeState', 'u_lens', 'u_theme']),
    };
    bufs = { rain: gl.createBuffer(), blocks: gl.createBuffer() };
    vaos = { rain: instanced(bufs.rain, rainCap), blocks: instanced(bufs.blocks, blockCap), empty: gl.createVertexArray() };
    atlasTex = texture(gl, 1, 1);
    sceneTex = texture(gl, w, h);
    fbo = gl.createFramebuffer();
    gl.bindFramebuffer(gl.FRAMEBUFFER, fbo);
    gl.framebufferTexture2D(gl.FRAMEBUFFER, gl.COLOR_ATTACHMENT0, gl.TEXTURE_2D, sceneTex, 0);
    gl.bindFramebuffer(gl.FRAMEBUFFER, null);
    buildAtlas();
  }

  // A lost context (driver reset, GPU switch) would leave the opaque canvas
  // black for good: stop drawing, ask for it back, rebuild when it returns.
  function watchContext() {
    canvas.addEventListener('webglcontextlost', (e) => {
      e.preventDefault();
      lost = true;
      stop();
      post({ type: 'CONTEXT_LOST' });
    });
    canvas.addEventListener('webglcontextrestored', () => {
      lost = false;
      try {
        setupGl();
      } catch (e) {
        post({ type: 'ERROR', message: `WebGL2 context restore failed: ${e?.message ?? e}` });
        return;
      }
      post({ type: 'CONTEXT_RESTORED' });
      if (engine && !paused) start();
    });
  }

  async function init(m) {
    p = m;
    theme = { isVpnOn: !!m.isVpnOn, isDarkMode: m.isDarkMode !== false, showEyes: m.showEyes !== false };
    canvas = m.canvas;
    gl = canvas.getContext('webgl2', { alpha: false, antialias: false, powerPreference: 'high-performance' });
    if (!gl) {
      post({ type: 'ERROR', message: 'WebGL2 context creation failed (getContext returned null)' });
      return;
    }
    canvas.width = Math.max(1, Math.round(m.width * m.pixelScale));
    canvas.height = Math.max(1, Math.round(m.height * m.pixelScale));
    setupGl();
    watchContext();
    scaler = new ScaleAdapter(m.pixelScale);

    const base = m.assetsPath ?? '/wasm-matrix/';
    try {
      const mod = await import(`${base}matrix_engine.js?v=${ENGINE_VERSION}`);
      const wasm = await mod.default(`${base}matrix_engine_bg.wasm?v=${ENGINE_VERSION}`);
      mem = wasm.memory;
      engine = new mod.MatrixEngine(m.width, m.height, m.fontSize);
    } catch (e) {
      post({ type: 'ERROR', message: `WASM load failed: ${e?.message ?? e}` });
      return;
    }
    if (disposed) return;
    engine.set_mobile(m.isMobile);
    engine.set_vpn_status(theme.isVpnOn);
    engine.set_eye_anchor(m.eyeLine);
    for (let i = 0; i < 300; i++) engine.tick();
    start();
    post({ type: 'READY' });
  }

  function handle(msg) {
    const { type, payload: d = {} } = msg ?? {};
    if (type === 'INIT') return init(msg.payload).catch((e) => post({ type: 'ERROR', message: String(e?.message ?? e) }));
    if (type === 'DISPOSE') {
      disposed = true;
      stop();
      return;
    }
    if (!engine) return;
    switch (type) {
      case 'PAUSE': paused = true; stop(); break;
      case 'RESUME': paused = false; start(); break;
      case 'RESIZE':
        p = { ...p, ...d };
        engine.resize(d.width, d.height, d.fontSize);
        engine.set_mobile(d.isMobile);
        engine.set_eye_anchor(d.eyeLine);
        scaler.setMax(d.pixelScale);
        applySize(d.pixelScale);
        buildAtlas();
        break;
      case 'THEME':
        theme = { ...theme, ...d };
        engine.set_vpn_status(theme.isVpnOn);
        themeTear = 1;
        buildAtlas();
        break;
      case 'TILT': engine.set_tilt(d.x, d.y ?? 0); break;
      case 'MOUSE_MOVE':
        mouse[0] = d.x; mouse[1] = d.y;
        engine.update_mouse(d.x, d.y);
        break;
      case 'DRAW_START':
        engine.set_drawing(true);
        if (Math.random() < 0.5) engine.trigger_glitch(d.x, d.y); else engine.trigger_shockwave(d.x, d.y);
        break;
      case 'DRAW_END': engine.set_drawing(false); break;
      case 'SHOCKWAVE': engine.trigger_shockwave(d.x, d.y); break;
      case 'CLICK_TARGET':
        if (engine.click_target(d.x, d.y) === 3) post({ type: 'ACCESS_GRANTED' });
        break;
      case 'TRIGGER_FORMATION': engine.trigger_text_formation(); break;
      case 'HACK_BURST':
        for (const pt of d.points ?? []) engine.trigger_glitch(pt.x, pt.y);
        engine.trigger_shockwave(d.cx, d.cy);
        break;
      case 'PROBE': // diagnostics: where the targets are now
        post({ type: 'PROBE', targets: [0, 1, 2].map((i) => ({ x: engine.target_x(i), y: engine.target_y(i) })) });
        break;
      default: break; // KINETIC_SWIPE: moves reach the rain through the pointer position
    }
  }

  return { handle, isRunning: () => running };
}

const inWorker = typeof WorkerGlobalScope !== 'undefined' && self instanceof WorkerGlobalScope;
if (inWorker) {
  const r = createRenderer((m) => self.postMessage(m));
  self.onmessage = (e) => r.handle(e.data);
}
