// Rain simulation for the animated background. Built for wasm32 without a C
// library: everything it needs is here, output arrays live in static memory
// and the page reads them in place through the *_ptr/*_len pairs.

#define EXPORT(name) extern "C" __attribute__((export_name(#name)))

// The compiler emits calls to these for struct copies and clears.
extern "C" void* memset(void* dst, int v, unsigned long n) {
  auto* d = static_cast<unsigned char*>(dst);
  while (n--) *d++ = (unsigned char)v;
  return dst;
}
extern "C" void* memcpy(void* dst, const void* src, unsigned long n) {
  auto* d = static_cast<unsigned char*>(dst);
  auto* s = static_cast<const unsigned char*>(src);
  while (n--) *d++ = *s++;
  return dst;
}

namespace {

constexpr int kGlyphs = 69;
// The last glyph index is kept for targets: rain draws its glyphs modulo kGlyphs - 1, which gives
// 0 to 67.
constexpr int kTargetGlyph = 68;
constexpr int kMaxColumns = 512;
constexpr int kMaxTrail = 24;
// Every column at full trail length needs 512 * 24 = 12288 entries. The 64 spare ones leave room
// for the 3 targets and 13 label glyphs drawn after the rain.
constexpr int kMaxRain = kMaxColumns * kMaxTrail + 64;
constexpr int kMaxBlocks = 256;
constexpr int kTargets = 3;
constexpr int kLabel = 13;
// "QVANE_VPN.EXE" as indices into the glyph set.
constexpr int kLabelGlyphs[kLabel] = {60, 61, 62, 63, 64, 50, 61, 65, 63, 67, 64, 66, 64};

// Five floats per entry: x, y, glyph, row and scale. The length variables count floats, not
// entries.
float g_rain[kMaxRain * 5];
float g_blocks[kMaxBlocks * 5];
float g_eye[6];
int g_rain_len = 0;
int g_blocks_len = 0;

// State of a xorshift generator. It must not be zero, which the shifts would map to zero forever.
// The start value is fixed and engine_new leaves it alone, so a newly loaded module repeats the
// same sequence.
unsigned g_seed = 0x9e3779b9u;
unsigned next_u() {
  g_seed ^= g_seed << 13;
  g_seed ^= g_seed >> 17;
  g_seed ^= g_seed << 5;
  return g_seed;
}
// Uses the top 24 bits, which a float holds exactly, so the result is at least 0 and always below
// 1.
float rnd() { return float(next_u() >> 8) * (1.0f / 16777216.0f); }
float rnd(float lo, float hi) { return lo + (hi - lo) * rnd(); }

float fabs_(float v) { return v < 0 ? -v : v; }
float fmin_(float a, float b) { return a < b ? a : b; }
float fmax_(float a, float b) { return a > b ? a : b; }
float clamp_(float v, float lo, float hi) { return fmin_(fmax_(v, lo), hi); }
float sqrt_(float v) { return __builtin_sqrtf(v); }
// Sine over any range, good to about 1e-3: enough for motion.
float sin_(float x) {
  constexpr float pi = 3.14159265f, two_pi = 6.28318531f;
  // Truncation leaves a remainder between minus and plus one full turn; the two tests below fold
  // it into -pi to pi, where the parabola holds.
  x -= two_pi * float(int(x / two_pi));
  if (x > pi) x -= two_pi;
  if (x < -pi) x += two_pi;
  const float b = 4 / pi, c = -4 / (pi * pi);
  float y = b * x + c * x * fabs_(x);
  // Corrects the parabola towards the sine. For pi/6 the parabola gives 0.5556, and the correction
  // of -0.0556 brings it to 0.5.
  return 0.225f * (y * fabs_(y) - y) + y;
}
float cos_(float x) { return sin_(x + 1.57079633f); }

struct Drop {
  float head, speed, depth;
  int trail;
  unsigned char glyphs[kMaxTrail];
};
struct Block {
  float x, y, w, h, type, life;
};
struct Target {
  float x, y, speed;
};
struct Shock {
  float x, y, radius, max;
  bool active;
};
// One label letter: its final place, and the radius and angle of the offset from which it spirals
// in.
struct Former {
  float tx, ty, r0, a0;
};

struct Engine {
  float width = 0, height = 0, font = 16;
  int columns = 0;
  bool mobile = false, vpn = false, drawing = false;
  float eye_line = 0;
  // The far negative start means that no pointer has been seen yet; tick tests for it and then
  // looks straight ahead.
  float mouse_x = -1e4f, mouse_y = -1e4f, tilt_x = 0, tilt_y = 0;
  float swipe = 0;
  Drop drops[kMaxColumns];
  Block blocks[kMaxBlocks];
  int block_count = 0;
  Target targets[kTargets];
  int hits = 0;
  Shock shock{};
  float hole_x = 0, hole_y = 0, hole_r = 0;
  Former formers[kLabel];
  int formation_age = -1;
  float blink_in = 180, blink = 0;
  float gaze_x = 0, gaze_y = 0;
  unsigned ticks = 0;
} E;

void reset_drop(Drop& d, bool anywhere) {
  // Gives 8 to 23 glyphs, so the trail always fits the array and is never zero where tick divides
  // by it.
  d.trail = 8 + int(rnd() * (kMaxTrail - 8));
  d.speed = rnd(0.35f, 1.1f) * E.font / 8;
  d.depth = rnd(0.4f, 1.0f);
  d.head = anywhere ? rnd(-E.height, E.height) : -rnd(0, E.height * 0.5f);
  for (int k = 0; k < kMaxTrail; ++k) d.glyphs[k] = (unsigned char)(next_u() % (kGlyphs - 1));
}

void reset_target(Target& t, bool anywhere) {
  // The upper bound is at least two font sizes, which keeps the range valid on a very narrow
  // screen.
  t.x = rnd(E.font, fmax_(E.font * 2, E.width - E.font));
  t.y = anywhere ? rnd(0, E.height) : -rnd(E.font, E.height * 0.3f);
  t.speed = rnd(0.4f, 0.9f);
}

void layout() {
  int cols = int(E.width / E.font) + 1;
  if (cols > kMaxColumns) cols = kMaxColumns;
  // Only added columns get new drops, so a resize does not disturb the rain already falling.
  for (int c = E.columns; c < cols; ++c) reset_drop(E.drops[c], true);
  E.columns = cols;
  for (auto& t : E.targets)
    if (t.x > E.width || t.y > E.height) reset_target(t, true);
}

void add_block(float x, float y, float w, float h, float type, float life) {
  if (E.block_count >= kMaxBlocks) return;
  E.blocks[E.block_count++] = {x, y, w, h, type, life};
}

void burst(float x, float y, int n, float spread) {
  for (int i = 0; i < n; ++i)
    add_block(x + rnd(-spread, spread), y + rnd(-spread, spread), rnd(8, 90), rnd(2, 14), float(next_u() % 3),
              rnd(6, 24));
}

void shockwave(float x, float y) {
  // The limit is the screen's diagonal, so a wave started on the screen passes every point of it
  // before ending. A new wave replaces the running one.
  E.shock = {x, y, 0, sqrt_(E.width * E.width + E.height * E.height), true};
}

void emit(float x, float y, float glyph, float row, float scale) {
  if (g_rain_len + 5 > kMaxRain * 5) return;
  float* o = g_rain + g_rain_len;
  o[0] = x, o[1] = y, o[2] = glyph, o[3] = row, o[4] = scale;
  g_rain_len += 5;
}

// Pushes a point away from the shock wave's ring while it passes.
void displace(float& x, float& y) {
  if (!E.shock.active) return;
  float dx = x - E.shock.x, dy = y - E.shock.y;
  float d = sqrt_(dx * dx + dy * dy);
  float band = fabs_(d - E.shock.radius);
  // Points more than 60 pixels from the ring stay put. The second test prevents a division by zero
  // at the centre.
  if (band > 60 || d < 1e-3f) return;
  // The push fades with distance from the ring and with the wave's age: on the ring, halfway to
  // the limit, it is 18 * 0.5 = 9 pixels.
  float push = (1 - band / 60) * 18 * (1 - E.shock.radius / E.shock.max);
  x += dx / d * push, y += dy / d * push;
}

}  // namespace

EXPORT(engine_new) void engine_new(float width, float height, float font_size) {
  E = Engine{};
  // The fallback also keeps layout from dividing by zero.
  E.font = font_size > 4 ? font_size : 16;
  E.width = width, E.height = height;
  E.eye_line = height * 0.4f;
  layout();
  for (auto& t : E.targets) reset_target(t, true);
}

EXPORT(resize) void resize(float width, float height, float font_size) {
  E.width = width, E.height = height;
  if (font_size > 4) E.font = font_size;
  layout();
}

EXPORT(set_mobile) void set_mobile(int mobile) { E.mobile = mobile != 0; }
EXPORT(set_vpn_status) void set_vpn_status(int on) { E.vpn = on != 0; }
EXPORT(set_eye_anchor) void set_eye_anchor(float y) { E.eye_line = y; }
EXPORT(set_drawing) void set_drawing(int on) { E.drawing = on != 0; }
EXPORT(update_mouse) void update_mouse(float x, float y) { E.mouse_x = x, E.mouse_y = y; }
EXPORT(kinetic_swipe) void kinetic_swipe(float x, float y) {
  float dx = x - E.mouse_x, dy = y - E.mouse_y;
  // Measures from the last update_mouse position and does not move it, so it must be called before
  // update_mouse for the same movement. A 200 pixel swipe adds 0.5.
  E.swipe = fmin_(1, E.swipe + sqrt_(dx * dx + dy * dy) / 400);
}
EXPORT(set_tilt) void set_tilt(float x, float y) { E.tilt_x = clamp_(x, -1, 1), E.tilt_y = clamp_(y, -1, 1); }
EXPORT(trigger_shockwave) void trigger_shockwave(float x, float y) { shockwave(x, y); }
EXPORT(trigger_glitch) void trigger_glitch(float x, float y) {
  shockwave(x, y);
  burst(x, y, 24, 80);
  E.hole_x = x, E.hole_y = y, E.hole_r = 140;
}
EXPORT(trigger_text_formation) void trigger_text_formation() {
  float cell = E.font * 1.6f;
  // Thirteen letters span twelve cells, so the seventh lands on the middle of the screen.
  float x0 = E.width / 2 - cell * (kLabel - 1) / 2;
  float y = E.eye_line + E.height * 0.22f;
  for (int i = 0; i < kLabel; ++i)
    E.formers[i] = {x0 + cell * i, y, rnd(E.width * 0.3f, E.width * 0.7f), rnd(0, 6.2831853f)};
  E.formation_age = 0;
}

EXPORT(click_target) int click_target(float x, float y) {
  float reach = fmax_(E.font * 1.5f, 22);
  for (auto& t : E.targets) {
    float dx = x - t.x, dy = y - t.y;
    if (dx * dx + dy * dy > reach * reach) continue;
    // Must come before the reset, which moves the target above the screen.
    shockwave(t.x, t.y);
    reset_target(t, false);
    // Hits return 1, 2 and then 3, after which the count starts again; a miss returns -1 and keeps
    // the count.
    if (++E.hits >= kTargets) {
      E.hits = 0;
      return kTargets;
    }
    return E.hits;
  }
  return -1;
}

EXPORT(has_active_shockwave) int has_active_shockwave() { return E.shock.active ? 1 : 0; }
EXPORT(get_shockwave_x) float get_shockwave_x() { return E.shock.x; }
EXPORT(get_shockwave_y) float get_shockwave_y() { return E.shock.y; }
EXPORT(get_shockwave_radius) float get_shockwave_radius() { return E.shock.radius; }

EXPORT(glyph_count) int glyph_count() { return kGlyphs; }
// Where a target is now; lets the tests aim without reading the rain.
EXPORT(target_x) float target_x(int i) { return E.targets[((i % kTargets) + kTargets) % kTargets].x; }
// The double remainder also accepts negative indices: -1 selects target 2.
EXPORT(target_y) float target_y(int i) { return E.targets[((i % kTargets) + kTargets) % kTargets].y; }

// Advances the animation by one step and rebuilds the output arrays from the start, so the page
// must read them before the next call. Speeds and durations count calls, not time.
EXPORT(tick) void tick() {
  ++E.ticks;
  g_rain_len = 0;
  g_blocks_len = 0;
  const float f = E.font;

  if (E.shock.active) {
    E.shock.radius += 9;
    if (E.shock.radius > E.shock.max) E.shock.active = false;
  }
  if (E.hole_r > 0) E.hole_r -= 3;
  E.swipe *= 0.95f;

  for (int c = 0; c < E.columns; ++c) {
    Drop& d = E.drops[c];
    d.head += d.speed * (1 + E.swipe);
    // Restarts the drop only when its whole trail has left the bottom.
    if (d.head - d.trail * f > E.height) reset_drop(d, false);
    if (next_u() % 8 == 0) d.glyphs[next_u() % d.trail] = (unsigned char)(next_u() % (kGlyphs - 1));
    float x = c * f + f / 2 + E.tilt_x * 24 * d.depth;
    for (int k = 0; k < d.trail; ++k) {
      // The head moves smoothly but glyphs snap to cells: with head 100 and font 16, the first
      // glyph sits at 6 * 16 + 8 = 104 and the next at 88.
      float gx = x, gy = float(int(d.head / f) - k) * f + f / 2;
      if (gy < -f || gy > E.height + f) continue;
      if (E.hole_r > 0) {
        float hx = gx - E.hole_x, hy = gy - E.hole_y;
        if (hx * hx + hy * hy < E.hole_r * E.hole_r) continue;
      }
      displace(gx, gy);
      // The head gets row 10 and the trail runs from 9 down to 0: with 20 glyphs, the last gives 9
      // - 190 / 20 = 0.
      float row = k == 0 ? 10 : float(9 - (k * 10) / d.trail);
      emit(gx, gy, float(d.glyphs[k]), row < 0 ? 0 : row, d.depth);
    }
  }

  for (auto& t : E.targets) {
    t.y += t.speed;
    if (t.y > E.height + f) reset_target(t, false);
    emit(t.x, t.y, kTargetGlyph, 10, 1.2f);
  }

  if (E.formation_age >= 0) {
    const int spiral = 120, hold = 240;
    float p = fmin_(1, float(E.formation_age) / spiral);
    // Fast at first, then slowing: halfway through, ease is 0.875 and only an eighth of the radius
    // remains.
    float ease = 1 - (1 - p) * (1 - p) * (1 - p);
    for (int i = 0; i < kLabel; ++i) {
      Former& m = E.formers[i];
      float r = m.r0 * (1 - ease), a = m.a0 + (1 - ease) * 6.2831853f;
      emit(m.tx + r * cos_(a), m.ty + r * sin_(a), float(kLabelGlyphs[i]), 9, 1.4f);  // theme colour: readable on light too
    }
    if (++E.formation_age > spiral + hold) E.formation_age = -1;
  }

  if (E.drawing && E.ticks % 3 == 0) burst(E.mouse_x, E.mouse_y, 2, 24);
  else if (next_u() % 240 == 0) burst(rnd(0, E.width), rnd(0, E.height), 3, 30);
  int live = 0;
  for (int i = 0; i < E.block_count; ++i) {
    Block b = E.blocks[i];
    if (--b.life <= 0) continue;
    // Survivors move forward in the same array. The write index never passes the read index, so no
    // unread block is overwritten.
    E.blocks[live++] = b;
    float* o = g_blocks + g_blocks_len;
    // The sideways jitter goes only to the output, so the stored block does not drift.
    o[0] = b.x + rnd(-2, 2), o[1] = b.y, o[2] = b.w, o[3] = b.h, o[4] = b.type;
    g_blocks_len += 5;
  }
  E.block_count = live;

  // Blink every few seconds; the tunnel being on keeps the eyes shut.
  if (--E.blink_in <= 0) {
    E.blink = 1;
    E.blink_in = rnd(150, 420);
  }
  // The sine turns the falling counter into one smooth blink: open at 1, shut at 0.5 and open
  // again at 0, over 13 ticks.
  float closed = E.blink > 0 ? sin_(E.blink * 3.14159265f) : 0;
  if (E.blink > 0) E.blink = fmax_(0, E.blink - 0.08f);
  if (E.vpn) closed = 1;
  float cx = E.width / 2;
  // Offsets reach 15 sideways and 10 vertically, with the vertical sign reversed. The lower bound
  // of 1 avoids dividing by zero on an empty screen.
  float tx = E.mouse_x < -1e3f ? 0 : clamp_((E.mouse_x - cx) / fmax_(1, E.width / 2), -1, 1) * 15;
  float ty = E.mouse_y < -1e3f ? 0 : clamp_((E.mouse_y - E.eye_line) / fmax_(1, E.height / 2), -1, 1) * -10;
  // Covers a tenth of the remaining distance per tick, so the gaze trails the pointer.
  E.gaze_x += (tx - E.gaze_x) * 0.1f;
  E.gaze_y += (ty - E.gaze_y) * 0.1f;
  g_eye[0] = cx, g_eye[1] = E.eye_line, g_eye[2] = E.gaze_x, g_eye[3] = E.gaze_y, g_eye[4] = 0, g_eye[5] = closed;
}

EXPORT(render_ptr) float* render_ptr() { return g_rain; }
EXPORT(render_len) int render_len() { return g_rain_len; }
EXPORT(glitch_ptr) float* glitch_ptr() { return g_blocks; }
EXPORT(glitch_len) int glitch_len() { return g_blocks_len; }
EXPORT(eye_ptr) float* eye_ptr() { return g_eye; }
// Reports nothing until the first tick has filled the array.
EXPORT(eye_len) int eye_len() { return E.ticks > 0 ? 6 : 0; }
