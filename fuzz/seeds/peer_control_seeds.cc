// Seeds of the control-text target: a challenge asked for and answered in
// time and late, our own signer armed and asked, the plain texts, and a leg
// without a key or a node.
#include "fuzz/seeds.h"

namespace qv::fuzz {
namespace {

void text(Seed& s, uint8_t stream, std::string_view t) {
  s.push_back(static_cast<uint8_t>(stream << 2));
  s.push_back(static_cast<uint8_t>(t.size()));
  append(s, t);
}
void answer(Seed& s, uint8_t stream) { s.push_back(static_cast<uint8_t>(stream << 2 | 1)); }
void wait_ms(Seed& s, uint16_t ms) {
  s.push_back(2);
  put16(s, ms);
}
void arm(Seed& s) { s.push_back(3); }

RegisterSeeds peer_control("peer_control", [](Seeds& seeds) {
  {
    Seed s{0x7f};
    text(s, 0, "QUVO-D-INIT");
    wait_ms(s, 10000);
    answer(s, 0);
    text(s, 5, "QUVO-D-INIT");
    wait_ms(s, 10001);
    answer(s, 5);
    text(s, 1, "PING");
    text(s, 1, "CAPS?");
    text(s, 1, "CAPS:v4=true;v6=false");
    text(s, 2, "QUVO-CONNECT-ACK-V1");
    arm(s);
    std::string chal = "QUVO-D-CHAL";
    chal.push_back('\x01');
    chal.append(40, '\x07');
    text(s, 0, chal);
    text(s, 0, chal);
    seeds.push_back(s);
  }
  {
    Seed s{0x61};  // node, key, signer; no mesh state
    for (uint8_t i = 0; i < 34; ++i) text(s, i, "QUVO-D-INIT");
    std::string resp = "QUVO-D-RESP";
    resp.push_back('\x01');
    resp.append(40 + 64, '\x00');
    text(s, 3, resp);
    answer(s, 3);
    seeds.push_back(s);
  }
  {
    Seed s{0x00};
    text(s, 0, "PING");
    text(s, 0, "");
    text(s, 0, "QUVO-D-INIT");
    text(s, 0, "QUVO-D-RESP");
    seeds.push_back(s);
  }
});

}  // namespace
}  // namespace qv::fuzz
