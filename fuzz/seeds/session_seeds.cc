// Seeds of the client session target: a first byte choosing the number of
// flows, then frames from the node (type byte, stream selector, payload).
#include "core/net/directory/gossip.h"
#include "fuzz/seeds.h"

namespace qv::fuzz {
namespace {

// Type bytes: the frame type is the byte modulo 14; a Heartbeat byte with
// the top bit set picks a known text by its high nibble.
constexpr uint8_t kData = 1, kUdpData = 5, kClose = 2, kCredit = 7, kGossip = 13, kConnect = 0;
constexpr uint8_t kOpenAck = 227, kErrAck = 129, kPong = 171, kMeshReady = 185, kCaps = 199, kPing = 213;
// Selectors: 0 stream 0, 1 the directory stream, 3 and 4 the second and first
// of two flows.
constexpr uint8_t kStream0 = 0, kDirectory = 1, kFlowB = 3, kFlowA = 4;

void frame(Seed& s, uint8_t type, uint8_t sel, std::span<const uint8_t> payload) {
  s.push_back(type);
  s.push_back(sel);
  put16(s, payload.size());
  append(s, payload);
}
void frame(Seed& s, uint8_t type, uint8_t sel, std::string_view text = {}) {
  frame(s, type, sel, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

RegisterSeeds session("client_session", [](Seeds& out) {
  const Bytes hint_reply = directory::encode_gossip_message(directory::gossip::HintReply{});
  const Bytes merkle = directory::encode_gossip_message(directory::gossip::MerkleReply{.matches = true});
  {
    Seed s{1};  // two flows, both opened and fed
    frame(s, kOpenAck, kFlowA);
    frame(s, kData, kFlowA, "hello ");
    frame(s, kPong, kFlowA);
    frame(s, kOpenAck, kFlowB);
    frame(s, kUdpData, kFlowB, "datagram");
    frame(s, kGossip, kFlowB, hint_reply.span());
    frame(s, kCaps, kFlowA);
    frame(s, kData, kFlowA, "world");
    out.push_back(std::move(s));
  }
  {
    Seed s{1};  // the directory exchange and the control stream
    frame(s, kGossip, kDirectory, hint_reply.span());
    frame(s, kGossip, kDirectory, merkle.span());
    frame(s, kMeshReady, kDirectory);
    frame(s, kPong, kStream0);
    frame(s, kPing, kStream0);
    frame(s, kConnect, kStream0, "echo.lab.test:7");
    frame(s, kGossip, kStream0, merkle.span());
    out.push_back(std::move(s));
  }
  {
    Seed s{3};  // data before the answer, a refusal, a close, credit
    frame(s, kData, kFlowA, "early");
    frame(s, kErrAck, kFlowB);
    frame(s, kOpenAck, kFlowA);
    frame(s, kCredit, kFlowA, std::string_view("\0\1\0\0", 4));
    frame(s, kClose, kFlowA);
    frame(s, kData, kFlowA, "late");
    out.push_back(std::move(s));
  }
});

}  // namespace
}  // namespace qv::fuzz
