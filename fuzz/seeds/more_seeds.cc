/*
 * Builds seeds for directory records, gossip, reconciliation tables, topology reports, mesh
 * tokens, log redaction, profiles and datagram codecs. The directory seeds start from one fixed
 * set of descriptors, which messages() wraps into gossip and other registrations encode directly
 * or sum into tables. Keys and times are constants, so the inputs do not depend on the clock.
 * Where a target takes several forms of input, a leading selector byte names the form; the
 * remaining seeds are the bare input. Builders that can fail are checked, and a failure drops just
 * that seed.
 */
#include "core/crypto/primitives.h"
#include "core/crypto/session/session_crypto.h"
#include "core/net/directory/descriptor.h"
#include "core/net/directory/gossip.h"
#include "core/net/directory/iblt.h"
#include "core/net/directory/test_util.h"
#include "core/net/mesh/token.h"
#include "core/quiceng/header.h"
#include "core/quvo/datagram.h"
#include "core/rawdgram/raw.h"
#include "core/webrtceng/rtp.h"
#include "core/tlseng/builtin_profiles.h"
#include "fuzz/seeds.h"

namespace qv::fuzz {
namespace {

using namespace qv::directory;

constexpr uint64_t kNow = 1'700'000'000;

// Returns three descriptors in a fixed order that callers index directly, so at least three must
// remain. They are rebuilt on each call.
std::vector<NodeDescriptor> descriptors() {
  std::vector<NodeDescriptor> v;
  v.push_back(directory::testing::signed_descriptor(1, kNow));
  v.push_back(directory::testing::signed_descriptor(2, kNow, "relay.example.test"));
  NodeDescriptor d = directory::testing::draft(3, kNow, "10.1.2.3");
  // The second endpoint goes in before signing, so that the signature is made over the finished
  // descriptor.
  d.endpoints.push_back({"fd00::5", 8443, 1});
  sign_descriptor(d, directory::testing::seed_of(3));
  v.push_back(d);
  return v;
}

// Gives one message per kind listed here, built over the same three descriptors; the table is
// missing if build_iblt fails.
std::vector<GossipMessage> messages() {
  const auto ds = descriptors();
  std::vector<GossipMessage> m;
  gossip::Digest digest;
  for (const auto& d : ds) digest.entries.push_back({d.node_id, d.sequence});
  m.push_back(digest);
  m.push_back(gossip::PushWithWants{ds, {ds[0].node_id}});
  m.push_back(gossip::Push{ds});
  m.push_back(gossip::PeerHintRequest{8});
  m.push_back(gossip::HintReply{{ds[1]}});
  m.push_back(gossip::BridgeHintRequest{4, "v1.e30.sig"});
  m.push_back(gossip::MerkleRequest{{}, 3});
  m.push_back(gossip::MerkleReply{true});
  std::vector<const NodeDescriptor*> ptrs;
  for (const auto& d : ds) ptrs.push_back(&d);
  if (auto t = build_iblt(ptrs)) m.push_back(gossip::IbltTable{*t});
  m.push_back(gossip::ReconcileFailed{});
  // The report body here is six plain characters, not an encoded TopologyReport, so this message
  // exercises the outer framing around it.
  m.push_back(gossip::TopologyReports{{Bytes::copy_from(std::string_view("report"))}});
  return m;
}

// Holds the bytes 0x40 to 0x5f. Globals in one file are initialised in order, so it must stay
// above the registration that encrypts with it.
const std::array<uint8_t, 32> kSwarmSecret = [] {
  std::array<uint8_t, 32> s{};
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(0x40 + i);
  return s;
}();

RegisterSeeds descriptor("directory_descriptor", [](Seeds& s) {
  for (const auto& d : descriptors()) {
    Bytes b = encode_descriptor_record(d);
    s.emplace_back(b.span().begin(), b.span().end());
  }
});

RegisterSeeds message("directory_message", [](Seeds& s) {
  for (const auto& m : messages()) {
    Bytes b = encode_gossip_message(m);
    s.emplace_back(b.span().begin(), b.span().end());
  }
});

// Byte 1 marks a plaintext message, byte 0 one already encrypted under kSwarmSecret. The plaintext
// seed is stored first and survives a failed encryption.
RegisterSeeds decrypt("directory_decrypt", [](Seeds& s) {
  for (const auto& m : messages()) {
    Bytes b = encode_gossip_message(m);
    s.push_back(Seed{1});  // sealed by the target itself
    append(s.back(), b.span());
    if (auto e = encrypt_gossip_message(kSwarmSecret, m)) {
      s.push_back(Seed{0});
      append(s.back(), e->payload.span());
    }
  }
});

RegisterSeeds iblt("directory_iblt", [](Seeds& s) {
  const auto ds = descriptors();
  // The bound is inclusive: with three descriptors, n runs from 0 to 3, covering the empty set up
  // to the full one. The count n also becomes the first byte of the seed.
  for (size_t n = 0; n <= ds.size(); ++n) {
    std::vector<const NodeDescriptor*> ptrs;
    for (size_t i = 0; i < n; ++i) ptrs.push_back(&ds[i]);
    auto t = build_iblt(ptrs);
    if (!t) continue;
    BytesMut out;
    encode_iblt(out, *t);
    s.push_back(Seed{static_cast<uint8_t>(n)});
    append(s.back(), out.span());
  }
});

// Unlike signed_report(), this fills the network id with a constant and leaves the signature at
// its default. The two entries differ in their flags, and one carries a number where the other has
// nullopt.
RegisterSeeds topology("directory_topology", [](Seeds& s) {
  TopologyReport r;
  r.network_id.fill(0x11);
  r.descriptor = descriptors()[0];
  r.generated_at = kNow;
  r.expires_at = kNow + 600;
  r.entries.push_back({descriptors()[1].node_id, true, false, 25, kNow});
  r.entries.push_back({descriptors()[2].node_id, false, true, std::nullopt, kNow});
  Bytes b = encode_topology_report(r);
  s.emplace_back(b.span().begin(), b.span().end());
});

// Each claim text yields three seeds: bare under 0, bare under 1, and signed under 1. The claims
// are valid from 10 seconds before kNow to 600 seconds after it, written in milliseconds:
// 1699999990000 and 1700000600000.
RegisterSeeds token("mesh_token", [](Seeds& s) {
  const std::string_view claims[] = {
      R"({"user_id":"u1","role":2,"issued_at_ms":1699999990000,"expires_at_ms":1700000600000,"nonce":"AAAAAAAAAAAAAAAAAAAAAA","blind":false})",
      R"([null,2,1699999990000,1700000600000,"AAAAAAAAAAAAAAAAAAAAAA",true])",
  };
  std::array<uint8_t, 32> seed{};
  seed.fill(0x2b);
  for (auto c : claims) {
    s.push_back(Seed{0});
    append(s.back(), c);
    s.push_back(Seed{1});
    append(s.back(), c);
    s.push_back(Seed{1});
    append(s.back(), mesh::sign_token(c, seed));
  }
});

RegisterSeeds redact("log_redact", [](Seeds& s) {
  for (std::string_view t : {"connected to 192.168.1.20:443 via 10.0.0.1",
                             "1.2.3.4.5.6.7.8 and 999.1.1.1 v1.2.3",
                             "\xd0\x9e\xd1\x88\xd0\xb8\xd0\xb1\xd0\xba\xd0\xb0 TLS \xff\xfe 127.0.0.1"}) {
    s.emplace_back();
    append(s.back(), t);
  }
});

// A profile name that is not built in yields no seed, so a renamed profile drops out silently.
RegisterSeeds profiles("profile_json", [](Seeds& s) {
  for (std::string_view name : {"chrome_148", "chrome_148_tcp", "brave_capture", "edge_capture", "firefox79_capture"}) {
    if (auto t = tls::builtin_profile_text(name)) {
      s.emplace_back();
      append(s.back(), *t);
    }
  }
});

// The first byte holds the shape above its lowest bit, and that bit is 1 for a bare payload and 0
// for a wrapped datagram. Shape 2, the raw codec, therefore gives 5 and 4.
RegisterSeeds shapes("datagram_shape", [](Seeds& s) {
  std::array<uint8_t, 32> k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(0x70 + i);
  const crypto::SessionPrk prk{crypto::DataCipher::ChaCha20Poly1305, crypto::SecretArray<32>(k)};
  const std::vector<uint8_t> payload = {5, 'p', 'a', 'y', 'l', 'o', 'a', 'd'};
  for (uint8_t shape = 0; shape < 3; ++shape) {
    // A new codec is built for each shape from the same key, so no sealer state carries over from
    // one shape to the next.
    auto codec = shape == 2 ? quvo::build_raw_codec(prk)
                            : quvo::build_shaped_codec(shape == 0 ? quvo::MimicryEngine::Quic
                                                                  : quvo::MimicryEngine::WebRtc,
                                                       prk);
    s.push_back(Seed{static_cast<uint8_t>(shape << 1 | 1)});
    append(s.back(), payload);
    if (auto d = quvo::wrap_datagram_shape(codec.sealer, 7, quvo::FrameType::UdpData, payload)) {
      s.push_back(Seed{static_cast<uint8_t>(shape << 1)});
      append(s.back(), *d);
    }
  }
});

RegisterSeeds headers("dgram_header", [](Seeds& s) {
  std::array<uint8_t, 32> hp{};
  hp.fill(0x3c);
  const std::vector<uint8_t> cid(8, 0xc1);
  for (size_t pn_len : {1, 2, 4}) {
    std::vector<uint8_t> p = quic::write_short_header(cid, 0x123456, pn_len, 1);
    // Padding must come before protection: QUIC takes its 16-byte mask sample from 4 bytes past
    // the start of the packet number. With an 8-byte connection id that number starts at offset 9,
    // so the sample covers bytes 13 to 28.
    p.resize(p.size() + 40, 0xab);
    quic::protect_short_header(p, 1 + cid.size(), hp);
    s.push_back(Seed{3 * 8});  // QUIC-like, connection id of 8
    append(s.back(), p);
  }
  std::vector<uint8_t> rtp;
  webrtc::write_rtp_header(7, 90000, 0xdeadbeef, webrtc::RtpProfile{}, rtp);
  // Filler after the header gives the reader a body to step over; the raw prefix below gets the
  // same 30 bytes.
  rtp.resize(rtp.size() + 30, 0xab);
  s.push_back(Seed{1});
  append(s.back(), rtp);
  std::array<uint8_t, 16> token{};
  token.fill(0x7e);
  std::vector<uint8_t> raw;
  rawdgram::write_raw_prefix(token, 1, 77, raw);
  raw.resize(raw.size() + 30, 0xab);
  s.push_back(Seed{2});
  append(s.back(), raw);
});

}  // namespace
}  // namespace qv::fuzz
