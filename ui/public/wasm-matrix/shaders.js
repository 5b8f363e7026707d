// Shader sources of the background renderer (WebGL2, GLSL ES 3.00).

const FULLSCREEN_VS = `#version 300 es
out vec2 v_uv;
void main() {
  vec2 p = vec2(float((gl_VertexID << 1) & 2), float(gl_VertexID & 2));
  v_uv = p;
  gl_Position = vec4(p * 2.0 - 1.0, 0.0, 1.0);
}`;

const QUAD = `const vec2 C[6] = vec2[6](vec2(0,0), vec2(1,0), vec2(0,1), vec2(0,1), vec2(1,0), vec2(1,1));`;

export const RAIN_VS = `#version 300 es
layout(location = 0) in vec4 a_g;    // x, y, glyph, row
layout(location = 1) in float a_s;   // scale
uniform vec2 u_res;
uniform float u_cell;
uniform vec2 u_mouse;
uniform float u_glyphs;
out vec2 v_uv;
${QUAD}
void main() {
  vec2 c = C[gl_VertexID];
  vec2 p = a_g.xy;
  vec2 d = u_mouse - p;
  p += d * 0.22 * (1.0 - smoothstep(0.0, 150.0, length(d)));
  vec2 pos = p + (c - 0.5) * u_cell * a_s;
  vec2 ndc = pos / u_res * 2.0 - 1.0;
  gl_Position = vec4(ndc.x, -ndc.y, 0.0, 1.0);
  float g = mod(a_g.z, u_glyphs);
  v_uv = vec2((g + c.x) / u_glyphs, (a_g.w + c.y) / 11.0);
}`;

export const RAIN_FS = `#version 300 es
precision mediump float;
in vec2 v_uv;
uniform sampler2D u_atlas;
out vec4 o;
void main() { o = texture(u_atlas, v_uv); }`;

export const BLOCK_VS = `#version 300 es
layout(location = 0) in vec4 a_r;    // x, y, w, h
layout(location = 1) in float a_t;   // colour type
uniform vec2 u_res;
flat out float v_t;
${QUAD}
void main() {
  vec2 pos = a_r.xy + C[gl_VertexID] * a_r.zw;
  vec2 ndc = pos / u_res * 2.0 - 1.0;
  gl_Position = vec4(ndc.x, -ndc.y, 0.0, 1.0);
  v_t = a_t;
}`;

export const BLOCK_FS = `#version 300 es
precision mediump float;
flat in float v_t;
uniform vec3 u_theme;
uniform vec3 u_clear;
out vec4 o;
void main() {
  if (v_t < 0.5) o = vec4(u_clear, 1.0);
  else if (v_t < 1.5) o = vec4(u_theme, 0.9);
  else o = vec4(1.0 - u_theme, 0.7);
}`;

export const SCENE_VS = FULLSCREEN_VS;
export const SCENE_FS = `#version 300 es
precision mediump float;
in vec2 v_uv;
uniform float u_time;
uniform vec3 u_accent;
uniform vec3 u_clear;
uniform float u_cars;
out vec4 o;
float h1(float n) { return fract(sin(n) * 43758.5453); }
void main() {
  vec2 uv = v_uv;
  float horizon = 0.3;
  vec3 col = u_clear;
  col += u_accent * 0.28 * exp(-abs(uv.y - horizon) * 18.0);
  if (uv.y < horizon) {
    float depth = (horizon - uv.y) / horizon;           // 0 far .. 1 near
    float x = (uv.x - 0.5) / max(depth, 0.02);
    float edge = (1.0 - smoothstep(0.0, 0.06, abs(abs(x) - 0.9)));
    float lane = (1.0 - smoothstep(0.0, 0.03, abs(x))) * step(0.5, fract(1.0 / max(depth, 0.02) * 0.6 - u_time * 1.5));
    col += u_accent * (edge * 0.5 + lane * 0.25) * depth;
    for (float i = 0.0; i < 8.0; i++) {
      if (i >= u_cars) break;
      float dir = mod(i, 2.0) < 1.0 ? 1.0 : -1.0;
      float z = fract(h1(i * 7.1) + dir * u_time * (0.05 + 0.04 * h1(i)));
      float cx = dir * 0.45;
      vec2 car = vec2(0.5 + cx * z, horizon - horizon * z);
      float d = length((uv - car) * vec2(1.0, 2.5));
      vec3 light = dir > 0.0 ? vec3(1.0, 0.25, 0.3) : vec3(1.0, 0.95, 0.8);
      col += light * (1.0 - smoothstep(0.0, 0.012 * z + 0.002, d)) * 0.8;
    }
  }
  o = vec4(col, 1.0);
}`;

export const POST_VS = FULLSCREEN_VS;
export const POST_FS = `#version 300 es
precision highp float;
in vec2 v_uv;
uniform sampler2D u_scene;
uniform vec2 u_res;          // device pixels
uniform float u_scale;       // device pixels per logical pixel
uniform float u_time;
uniform float u_curve;
uniform vec2 u_tear;         // on, height
uniform vec4 u_shock;        // x, y, radius (logical), active
uniform float u_themeTear;
uniform vec4 u_eyes;         // left x, right x, y (logical), shown
uniform vec3 u_eyeState;     // closedness, gaze x, gaze y
uniform float u_lens;
uniform vec3 u_theme;
out vec4 o;
float hash(vec2 p) { return fract(sin(dot(p, vec2(12.9898, 78.233))) * 43758.5453); }

// Almond eye: inside > 0, and the iris offset by the gaze.
vec4 eye(vec2 px, vec2 c, float s) {
  vec2 p = (px - c) / s;
  float R = 46.0, open = 20.0 * (1.0 - u_eyeState.x);
  float lid = open * (1.0 - (p.x * p.x) / (R * R));
  float inside = step(abs(p.x), R) * step(abs(p.y), max(lid, 0.0));
  float outline = step(abs(p.x), R) * (1.0 - smoothstep(0.0, 2.2, abs(abs(p.y) - max(lid, 0.0))));
  vec2 iris = vec2(u_eyeState.y, u_eyeState.z) * vec2(R * 0.45, open * 0.45);
  float ir = length(p - iris);
  float irisMask = inside * (1.0 - smoothstep(11.0, 13.0, ir));
  float pupil = inside * (1.0 - smoothstep(4.5, 6.0, ir));
  return vec4(inside, outline, irisMask, pupil);
}

void main() {
  vec2 uv = v_uv;
  vec2 cc = uv - 0.5;
  uv += cc * dot(cc, cc) * u_curve / u_res * 8.0;
  vec2 px = vec2(uv.x, 1.0 - uv.y) * u_res / u_scale;   // logical, y down
  if (u_tear.x > 0.5 && abs((1.0 - uv.y) - u_tear.y) < 0.02) uv.x += 0.025;
  if (u_themeTear > 0.0) {
    float band = step(0.8, hash(vec2(floor((1.0 - uv.y) * 40.0), floor(u_time * 20.0))));
    uv.x += band * u_themeTear * 0.06;
  }
  if (u_shock.w > 0.5) {
    vec2 d = px - u_shock.xy;
    float dist = length(d);
    float ring = (1.0 - smoothstep(0.0, 14.0, abs(dist - u_shock.z)));
    uv += normalize(d + 1e-4) * vec2(1.0, -1.0) * ring * 6.0 * u_scale / u_res;
  }
  vec4 e1 = vec4(0.0), e2 = vec4(0.0);
  float s = 1.0;
  if (u_eyes.w > 0.5) {
    e1 = eye(px, vec2(u_eyes.x, u_eyes.z), s);
    e2 = eye(px, vec2(u_eyes.y, u_eyes.z), s);
    if (u_lens > 0.5) {
      vec2 c = e1.x > 0.0 ? vec2(u_eyes.x, u_eyes.z) : vec2(u_eyes.y, u_eyes.z);
      float m = max(e1.x, e2.x);
      vec2 lp = mix(px, c + (px - c) * 0.8, m);
      uv = vec2(lp.x, u_res.y / u_scale - lp.y) * u_scale / u_res;
    }
  }
  vec2 off = vec2(1.5 / u_res.x, 0.0);
  vec3 col = vec3(texture(u_scene, uv + off).r, texture(u_scene, uv).g, texture(u_scene, uv - off).b);
  col += (hash(gl_FragCoord.xy + u_time) - 0.5) * 0.04;
  if (u_shock.w > 0.5) col += u_theme * 0.15 * (1.0 - smoothstep(0.0, 10.0, abs(length(px - u_shock.xy) - u_shock.z)));
  float outline = max(e1.y, e2.y), iris = max(e1.z, e2.z), pupil = max(e1.w, e2.w), inside = max(e1.x, e2.x);
  col = mix(col, col * 0.35, inside * 0.6);
  col = mix(col, u_theme, outline * 0.9); // a mix, not a sum: shows on the light theme too
  col = mix(col, u_theme, iris * 0.55);
  col = mix(col, vec3(0.02), pupil);
  o = vec4(col, 1.0);
}`;
