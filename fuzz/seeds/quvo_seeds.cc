/*
 * Builds seeds for the frame reader, the TLS record reader, the receive codec and the ServerHello
 * reader. Frames are written first, and the same two frame runs are then used bare, inside a
 * record and as pieces for the codec. Likewise one extension block serves both alone and inside a
 * full ServerHello. The shared blocks are globals defined above the registrations that use them,
 * and should stay there.
 */
#include "core/crypto/session/hello_reader.h"
#include "core/quvo/frame.h"
#include "core/quvo/tls_record.h"
#include "fuzz/seeds.h"

namespace qv::fuzz {
namespace {

using namespace quvo;

// Stream ids count up from 1 in list order, while tag and padding are the same for every frame.
// Payload byte i is i * 7 + 1 cut to 8 bits: 1, 8, 15, and 4 at index 37.
Seed frames(std::initializer_list<std::pair<FrameType, size_t>> list, uint16_t padding = 0) {
  Seed out;
  FrameTag tag{};
  tag.fill(0x5a);
  uint32_t stream = 1;
  for (auto [type, len] : list) {
    std::vector<uint8_t> payload(len);
    for (size_t i = 0; i < len; ++i) payload[i] = static_cast<uint8_t>(i * 7 + 1);
    (void)write_frame(stream++, type, payload, tag, padding, out);
  }
  return out;
}

Seed record(uint8_t type, std::span<const uint8_t> body) {
  std::vector<uint8_t> out;
  TlsRecord r;
  r.content_type = type;
  // The length field has 16 bits, so a body must stay below 65536 bytes for it to match.
  r.length = static_cast<uint16_t>(body.size());
  r.body = Bytes::copy_from(body);
  write_tls_record(out, r);
  return out;
}

// A ServerHello record: random, session id, suite, extensions.
Seed server_hello(std::span<const uint8_t> extensions) {
  Seed m = {3, 3};
  m.insert(m.end(), 32, 0x11);
  m.push_back(32);
  m.insert(m.end(), 32, 0x22);
  m.insert(m.end(), {0x13, 0x01, 0x00});
  put16(m, extensions.size());
  append(m, extensions);
  // The zero is the top byte of the 24-bit handshake length, and put16 adds the other two. With
  // kExtensions the message is 118 bytes, so the length reads 00 00 76.
  Seed hs = {crypto::kHandshakeServerHello, 0};
  put16(hs, m.size());
  append(hs, m);
  return record(kContentHandshake, hs);
}

const Seed kExtensions = [] {
  Seed e;
  put16(e, crypto::kExtensionSupportedVersions);
  put16(e, 2);
  put16(e, 0x0304);
  put16(e, crypto::kExtensionKeyShare);
  // Counts the group, the key length and the key: 2 + 2 + 32. Change it together with the key
  // below.
  put16(e, 36);
  put16(e, 29);
  put16(e, 32);
  e.insert(e.end(), 32, 0x33);
  return e;
}();

const Seed kFrames1 = frames({{FrameType::Data, 40}, {FrameType::Connect, 6}, {FrameType::Close, 0}});
const Seed kFrames2 = frames({{FrameType::Data, 300}}, 17);

RegisterSeeds quvo_frame("quvo_frame", [](Seeds& s) {
  s.push_back(kFrames1);
  s.push_back(kFrames2);
  for (uint8_t t = 0; t <= kMaxFrameType; ++t) s.push_back(frames({{static_cast<FrameType>(t), 3}}));
});

RegisterSeeds tls_record("tls_record", [](Seeds& s) {
  Seed app = record(kContentApplicationData, kFrames1);
  s.push_back(app);
  app.insert(app.end(), app.begin(), app.end());
  s.push_back(app);
  std::vector<uint8_t> ccs;
  crypto::write_change_cipher_spec(ccs);
  s.push_back(ccs);
  s.push_back(server_hello(kExtensions));
  s.push_back(record(kContentAlert, Seed{2, 40}));
});

// Each seed holds the suite byte, a 16-bit chunk size, then two pieces, each with a marker and a
// 16-bit length. Two suites and two chunk sizes give four seeds.
RegisterSeeds rx_codec("rx_codec", [](Seeds& s) {
  for (uint8_t suite : {0, 1}) {
    for (size_t chunk : {size_t{7}, size_t{20000}}) {
      Seed in = {suite};
      put16(in, chunk);
      for (const Seed* f : {&kFrames1, &kFrames2}) {
        in.push_back(1);  // sealed piece
        put16(in, f->size());
        append(in, *f);
      }
      s.push_back(in);
    }
  }
});

// The first byte picks the input: 0 a whole ServerHello record, 1 a change-cipher-spec record, 2
// the bare extensions. The second is the chunk size, 3 or 255, and 0 for the extensions.
RegisterSeeds hello("server_hello", [](Seeds& s) {
  Seed hello = server_hello(kExtensions);
  std::vector<uint8_t> ccs;
  crypto::write_change_cipher_spec(ccs);
  for (uint8_t chunk : {uint8_t{3}, uint8_t{255}}) {
    s.push_back(Seed{0, chunk});
    append(s.back(), hello);
    s.push_back(Seed{1, chunk});
    append(s.back(), ccs);
  }
  s.push_back(Seed{2, 0});
  append(s.back(), kExtensions);
});

}  // namespace
}  // namespace qv::fuzz
