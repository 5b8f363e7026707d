// Seeds of the mesh relay target: steps of the hostile peer (op byte, stream
// selector, then what the op reads). Selectors 1..15 are fresh stream ids
// (the same selector names the same stream again), 0 the control stream.
#include <optional>

#include "core/quvo/frame.h"
#include "fuzz/seeds.h"

namespace qv::fuzz {
namespace {

// Ops: the low three bits pick the step; bit 3 the UDP variant.
constexpr uint8_t kConnect = 0, kUdpConnect = 8, kData = 2, kUdpData = 10, kClose = 3, kOther = 4, kNextData = 5,
                  kNextCredit = 6, kNextClose = 6 | 16, kRawFrame = 7;
// CONNECT payload kinds.
constexpr uint8_t kSealed = 0, kReplay = 1, kDamaged = 2, kRaw = 3;
// Next hop answers.
constexpr uint8_t kReady = 0, kExhausted = 2, kRefused = 3, kSilent = 4;
// Capsule lifetimes by index: 60, 120, 1, 0, 121, -5 seconds.
constexpr uint8_t kLife60 = 0, kLife120 = 1, kLife0 = 3, kLife121 = 4, kLifePast = 5;
// Aims: 0 the known next hop, 1 the relay itself in other case, 2 a stranger,
// 3 the next hop for a forward / no fallback for an exit.
constexpr uint8_t kAimNext = 0, kAimLoop = 1, kAimStranger = 2, kAimNone = 3;

struct Shape {
  bool flip_transport = false;
  bool privacy = false;
  uint8_t life = kLife60;
  bool exit = false;
  uint8_t aim = kAimNext;
  std::optional<bool> v6;
};
Shape forward(uint8_t aim = kAimNext, uint8_t life = kLife60) { return Shape{false, false, life, false, aim, {}}; }
Shape exit_via(uint8_t aim, std::optional<bool> v6 = {}) { return Shape{false, false, kLife60, true, aim, v6}; }

// The shape byte the target reads these choices from.
uint8_t shape_byte(const Shape& w) {
  for (int b = 0; b < 256; ++b) {
    if ((b & 1) != w.flip_transport || ((b >> 1) & 1) != w.privacy || (b >> 2) % 6 != w.life ||
        ((b >> 5) & 1) != w.exit || ((b >> 6) & 3) != w.aim || (w.v6 && ((b >> 4) & 1) != *w.v6))
      continue;
    return static_cast<uint8_t>(b);
  }
  return 0;  // no such byte: the default forward
}

void sealed(Seed& s, uint8_t op, uint8_t sel, Shape w, uint8_t id, uint8_t answer) {
  append(s, std::vector<uint8_t>{op, sel, kSealed, shape_byte(w), id, answer});
}
void bytes_step(Seed& s, uint8_t op, uint8_t sel, std::string_view payload) {
  s.push_back(op);
  s.push_back(sel);
  s.push_back(static_cast<uint8_t>(payload.size()));
  append(s, payload);
}

RegisterSeeds mesh_relay("mesh_relay", [](Seeds& out) {
  {
    Seed s;  // a relayed TCP stream both ways, credit, then the peer closes
    sealed(s, kConnect, 1, forward(), 5, kReady);
    bytes_step(s, kData, 1, "hello ");
    bytes_step(s, kNextData, 1, "from the next hop");
    bytes_step(s, kData, 1, "world");
    bytes_step(s, kNextCredit, 1, std::string_view("\0\x10\0\0", 4));
    bytes_step(s, kNextData, 1, "more");
    bytes_step(s, kClose, 1, "");
    bytes_step(s, kData, 1, "after the close");
    out.push_back(std::move(s));
  }
  {
    Seed s;  // UDP in privacy mode, datagrams before the CONNECT, the next hop closes
    bytes_step(s, kUdpData, 2, "early datagram");
    sealed(s, kUdpConnect, 2, Shape{false, true, kLife60, false, kAimNext, {}}, 6, kReady);
    bytes_step(s, kUdpData, 2, "datagram");
    bytes_step(s, kNextData | 8, 1, "answer");
    bytes_step(s, kNextClose, 1, "");
    bytes_step(s, kUdpData, 2, "late");
    out.push_back(std::move(s));
  }
  {
    Seed s;  // replays: the honest session's capsule, then one of its own twice
    append(s, std::vector<uint8_t>{kConnect, 1, kReplay, 0, kReady});
    sealed(s, kConnect, 2, forward(), 7, kReady);
    append(s, std::vector<uint8_t>{kConnect, 3, kReplay, 1, kReady});
    append(s, std::vector<uint8_t>{kConnect, 2, kReplay, 1, kReady});  // the same stream again
    out.push_back(std::move(s));
  }
  {
    Seed s;  // damaged and raw capsules, a CONNECT on the control stream
    append(s, std::vector<uint8_t>{kConnect, 1, kDamaged, 0, 0, 40, kReady});
    append(s, std::vector<uint8_t>{kConnect, 2, kRaw, 0, 48});
    append(s, std::vector<uint8_t>(48, 0x41));
    s.push_back(kReady);
    sealed(s, kConnect, 0, forward(), 8, kReady);
    out.push_back(std::move(s));
  }
  {
    Seed s;  // refusals the capsule earns: loop, stranger, lifetimes, transport
    sealed(s, kConnect, 1, forward(kAimLoop), 10, kReady);
    sealed(s, kConnect, 2, forward(kAimStranger), 11, kReady);
    sealed(s, kConnect, 3, forward(kAimNext, kLife0), 12, kReady);
    sealed(s, kConnect, 4, forward(kAimNext, kLife121), 13, kReady);
    sealed(s, kConnect, 5, forward(kAimNext, kLifePast), 14, kReady);
    sealed(s, kConnect, 6, Shape{true, false, kLife60, false, kAimNext, {}}, 15, kReady);
    sealed(s, kConnect, 7, forward(kAimNext, kLife120), 16, kReady);
    out.push_back(std::move(s));
  }
  {
    Seed s;  // exits: failover to the next hop, exhaustion, a looping fallback
    sealed(s, kConnect, 1, exit_via(kAimNext), 20, kReady);
    bytes_step(s, kData, 1, "through the spare exit");
    sealed(s, kConnect, 2, exit_via(kAimNone), 21, kReady);
    sealed(s, kConnect, 3, exit_via(kAimLoop), 22, kReady);
    sealed(s, kUdpConnect, 4, exit_via(kAimNext, true), 23, kReady);
    out.push_back(std::move(s));
  }
  {
    Seed s;  // the next hop: exhausted, refused, silent
    sealed(s, kConnect, 1, forward(), 30, kExhausted);
    sealed(s, kConnect, 2, forward(), 31, kRefused);
    sealed(s, kConnect, 3, forward(), 32, kSilent);
    bytes_step(s, kData, 3, "while the next hop is silent");
    out.push_back(std::move(s));
  }
  {
    Seed s;  // other frames on a relayed stream, then a frame that does not parse
    sealed(s, kConnect, 1, forward(), 40, kReady);
    bytes_step(s, kOther | 0x80, 1, "");  // a known text (by the op's high nibble)
    append(s, std::vector<uint8_t>{kOther, 1, 7, 3, 0, 0, 1});  // Credit with a short payload
    append(s, std::vector<uint8_t>{kOther, 1, 13, 4, 1, 2, 3, 4});  // gossip junk
    append(s, std::vector<uint8_t>{kOther, 0, 3, 5});
    append(s, "CAPS?");
    bytes_step(s, kData, 1, "still relayed");
    std::vector<uint8_t> header(quvo::kFrameHeaderLen);
    quvo::encode_frame_header(1, quvo::FrameType::Heartbeat, 0, quvo::FrameTag{}, 0,
                              std::span<uint8_t, quvo::kFrameHeaderLen>(header.data(), header.size()));
    header[20] = 0x0e;  // no such frame type
    s.push_back(kRawFrame);
    s.push_back(1);
    s.push_back(static_cast<uint8_t>(header.size()));
    append(s, header);
    out.push_back(std::move(s));
  }
});

}  // namespace
}  // namespace qv::fuzz
