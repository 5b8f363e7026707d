/*
 * Builds the client's opening QUIC version 1 Initial datagrams. A leg token supplies the DCID and
 * selects a template; from the template comes a ClientHello, which a planner divides into frame
 * lists, one per packet. Each list is then serialized and sealed under keys derived from the DCID.
 * The planners work with sizes alone, so their overhead arithmetic has to agree with the header
 * that protect_initial_packet writes. Without a usable template, a fixed-shape hello goes out in a
 * single packet.
 */
#include "core/quiceng/initial.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/random.h"
#include "core/crypto/datagram_keys.h"
#include "core/tlseng/client_hello.h"
#include "core/tlseng/profile_pools.h"

namespace qv::quic {

namespace {

constexpr uint8_t kInitialSalt[20] = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                      0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
constexpr uint16_t kQuicTransportParamsExt = 0x0039;
// Long header bytes around the payload with a 2-byte length and no SCID or
// packet number: first byte, version, DCID length and 8 bytes, SCID length,
// token length, length, tag.
constexpr size_t kInitialOverhead = 34;
// The overhead is kInitialOverhead plus a 4-byte packet number, 34 + 4 = 38, so a full built-in
// payload makes a datagram of 1162 + 38 = 1200 bytes.
constexpr size_t kBuiltinPayload = 1162;
constexpr size_t kBuiltinOverhead = 38;

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// U[a..=b].
uint64_t uniform(uint64_t a, uint64_t b) { return a + random_below(b - a + 1); }

// Fisher-Yates from the back: position k swaps with a uniform choice from 0 to k. Vectors of zero
// or one element skip the loop.
template <typename T>
void shuffle(std::vector<T>& v) {
  for (size_t k = v.size(); k-- > 1;) std::swap(v[k], v[uniform(0, k)]);
}

void put_u16(std::vector<uint8_t>& o, uint16_t v) {
  o.push_back(static_cast<uint8_t>(v >> 8));
  o.push_back(static_cast<uint8_t>(v));
}

size_t pn_bytes_needed(uint64_t pn) {
  if (pn < (uint64_t{1} << 8)) return 1;
  if (pn < (uint64_t{1} << 16)) return 2;
  if (pn < (uint64_t{1} << 24)) return 3;
  return 4;
}

struct PlanSpec {
  uint64_t crypto, datagram, pn_len;
};
// Packets beyond the end of the plan reuse its last entry. specs must not be empty, or size() - 1
// wraps around; build_initials_from_template checks this before planning.
PlanSpec spec_at(std::span<const tls::QuicPacketPlan> specs, size_t i) {
  const auto& s = specs[std::min(i, specs.size() - 1)];
  return {s.crypto, s.datagram, s.pn_len};
}

// Keeps the form of a GREASE version: random high nibbles, low nibbles 0xA.
void regrease_versions(std::vector<uint8_t>& value) {
  // Versions are 4 bytes each, and one is replaced only if all four low nibbles are 0xA. So
  // 1a2a3a4a gets new high nibbles, while 00000001 stays as it is.
  for (size_t i = 0; i + 4 <= value.size(); i += 4) {
    bool grease = true;
    for (size_t j = 0; j < 4; ++j) grease = grease && (value[i + j] & 0x0f) == 0x0a;
    if (!grease) continue;
    std::array<uint8_t, 4> r{};
    fill_random(r);
    for (size_t j = 0; j < 4; ++j) value[i + j] = static_cast<uint8_t>((r[j] & 0xf0) | 0x0a);
  }
}

// Returns an id of the form 31 * n + 27, the pattern QUIC reserves for grease parameters. The
// range of n depends on the given id so that the new id needs the same varint size. For a 2-byte
// id, n runs from 2 to 527, giving 89 to 16364, which lies within 64 to 16383.
uint64_t grease_param_id(uint64_t given) {
  uint64_t lo, hi;
  if (given < 64) {
    lo = 0, hi = 1;
  } else if (given < 16384) {
    lo = 2, hi = 527;
  } else if (given < (uint64_t{1} << 30)) {
    lo = 528, hi = 34636832;
  } else {
    lo = 34636833, hi = 0x210842108421083;
  }
  return 31 * uniform(lo, hi) + 27;
}

}  // namespace

// Assembles the HkdfLabel structure: 2-byte output length, 1-byte label length, the label with its
// "tls13 " prefix, and a zero context length. The prefix counts as 6 in the label length, so "quic
// hp" is stored with length 13.
void hkdf_expand_label(crypto::ByteView secret, std::string_view label, crypto::MutByteView out) {
  std::vector<uint8_t> info;
  put_u16(info, static_cast<uint16_t>(out.size()));
  info.push_back(static_cast<uint8_t>(6 + label.size()));
  for (char c : std::string_view("tls13 ")) info.push_back(static_cast<uint8_t>(c));
  info.insert(info.end(), label.begin(), label.end());
  info.push_back(0);
  crypto::hkdf_expand(secret, info, out);
}

// The keys depend only on the DCID and a fixed salt, so a receiver can derive them from the
// packet's header alone. The order matters: the client secret comes from the initial secret, and
// key, iv and hp all come from the client secret.
QuicInitialKeys quic_initial_secrets(std::span<const uint8_t> dcid) {
  QuicInitialKeys k;
  k.initial_secret = crypto::hkdf_extract(kInitialSalt, dcid);
  hkdf_expand_label(k.initial_secret.view(), "client in", k.client_secret.mut());
  hkdf_expand_label(k.client_secret.view(), "quic key", k.key.mut());
  hkdf_expand_label(k.client_secret.view(), "quic iv", k.iv.mut());
  hkdf_expand_label(k.client_secret.view(), "quic hp", k.hp.mut());
  return k;
}

size_t varint_size(uint64_t v) {
  if (v < (uint64_t{1} << 6)) return 1;
  if (v < (uint64_t{1} << 14)) return 2;
  if (v < (uint64_t{1} << 30)) return 4;
  return 8;
}

// The top two bits of the first byte encode the size, so v must be below 2^62. For example 1182 is
// 0x049e, takes two bytes and is written as 44 9e.
void put_varint(std::vector<uint8_t>& out, uint64_t v) {
  const size_t n = varint_size(v);
  const uint8_t prefix = n == 1 ? 0x00 : n == 2 ? 0x40 : n == 4 ? 0x80 : 0xc0;
  for (size_t i = n; i > 0; --i) {
    uint8_t b = static_cast<uint8_t>(v >> (8 * (i - 1)));
    if (i == n) b |= prefix;
    out.push_back(b);
  }
}

// Writes the header in the clear, seals the payload, then masks the header. The steps can't be
// swapped: the AEAD authenticates the unmasked header, and the mask is taken from the ciphertext.
// pn_len must be 1 to 4, since the first byte stores it minus one in two bits.
std::vector<uint8_t> protect_initial_packet(uint32_t version, std::span<const uint8_t> dcid,
                                            std::span<const uint8_t> scid, std::span<const uint8_t> payload,
                                            const QuicInitialKeys& keys, uint64_t packet_number, size_t pn_len) {
  std::vector<uint8_t> p;
  p.reserve(32 + dcid.size() + scid.size() + payload.size());
  p.push_back(static_cast<uint8_t>(0xc0 | (pn_len - 1)));
  for (int i = 3; i >= 0; --i) p.push_back(static_cast<uint8_t>(version >> (8 * i)));
  p.push_back(static_cast<uint8_t>(dcid.size()));
  p.insert(p.end(), dcid.begin(), dcid.end());
  p.push_back(static_cast<uint8_t>(scid.size()));
  p.insert(p.end(), scid.begin(), scid.end());
  put_varint(p, 0);  // no token
  // The length field counts everything after itself: packet number, payload and tag.
  put_varint(p, pn_len + payload.size() + crypto::kAeadTagLen);
  const size_t pn_offset = p.size();
  for (size_t i = pn_len; i > 0; --i) p.push_back(static_cast<uint8_t>(packet_number >> (8 * (i - 1))));
  const size_t header_len = p.size();
  // Since the tag already supplies 16 bytes, this requires pn_len + payload.size() to be at least
  // 4. A 1-byte packet number therefore needs a payload of at least 3 bytes; anything shorter
  // aborts the process.
  if (header_len + payload.size() + crypto::kAeadTagLen < pn_offset + 4 + 16) {
    fatal("caller guarantees >= 4 + 16 bytes after the packet number field");
  }
  p.insert(p.end(), payload.begin(), payload.end());
  // Room for the tag is made before any span into p is taken, because growing the vector later
  // could move its storage.
  p.resize(p.size() + crypto::kAeadTagLen);

  std::array<uint8_t, 12> nonce = keys.iv.array();
  // The full 64-bit packet number, big-endian, is XORed into the last 8 of the 12 iv bytes, even
  // when the header carries fewer bytes of it.
  for (size_t i = 0; i < 8; ++i) nonce[4 + i] ^= static_cast<uint8_t>(packet_number >> (56 - 8 * i));
  const crypto::Aead aead(crypto::AeadAlg::Aes128Gcm, keys.key.view());
  aead.seal(nonce, std::span<const uint8_t>(p.data(), header_len),
            std::span<uint8_t>(p.data() + header_len, payload.size()),
            std::span<uint8_t, 16>(p.data() + header_len + payload.size(), 16));

  // The sample position assumes a 4-byte packet number whatever pn_len is, because a receiver must
  // find the sample before it can unmask the length.
  const auto mask = crypto::aes128_encrypt_block(keys.hp.view(), std::span<const uint8_t>(p.data() + pn_offset + 4, 16));
  // A long header masks only the low 4 bits of the first byte, where the short header masks 5.
  p[0] ^= mask[0] & 0x0f;
  for (size_t i = 0; i < pn_len; ++i) p[pn_offset + i] ^= mask[1 + i];
  return p;
}

size_t crypto_frame_size(uint64_t offset, uint64_t length) {
  return 1 + varint_size(offset) + varint_size(length) + length;
}

// Cuts the hello front to back, one CRYPTO frame per packet, and pads each packet up to its
// planned datagram size.
std::vector<PlannedPacket> plan_unscrambled(std::span<const tls::QuicPacketPlan> specs, size_t hello_len,
                                            size_t scid_len) {
  std::vector<PlannedPacket> out;
  uint64_t offset = 0;
  for (size_t j = 0; offset < hello_len && j < kMaxInitialPackets; ++j) {
    const PlanSpec s = spec_at(specs, j);
    const bool last_spec = j + 1 >= specs.size();
    // The 3 is the frame type byte plus a 2-byte length varint. For a 1200-byte datagram with no
    // SCID, pn_len 4 and offset 0, fixed is 34 + 4 + 3 + 1 = 42, which leaves room for 1158 bytes
    // of hello. If the length needs only one byte, the padding below takes up the difference.
    const uint64_t fixed = kInitialOverhead + scid_len + s.pn_len + 3 + varint_size(offset);
    const uint64_t room = s.datagram > fixed ? s.datagram - fixed : 1;
    const uint64_t remaining = hello_len - offset;
    const uint64_t wanted = (last_spec || remaining < s.crypto) ? remaining : s.crypto;
    // At least one byte is taken even when the plan's datagram is smaller than the fixed part, so
    // each pass advances the offset.
    const uint64_t take = std::max<uint64_t>(1, std::min(wanted, room));
    PlannedPacket p;
    p.pn_len = s.pn_len;
    p.frames.push_back({InitialFrame::Kind::Crypto, offset, take});
    const uint64_t size = s.pn_len + kInitialOverhead + scid_len + crypto_frame_size(offset, take);
    if (size < s.datagram) p.frames.push_back({InitialFrame::Kind::Padding, 0, s.datagram - size});
    out.push_back(std::move(p));
    offset += take;
  }
  return out;
}

// Works in two passes. The first cuts the hello into random chunks, shuffles them and deals them
// into packets; the second fills each packet's remaining room with PING and PADDING at random
// places. Each chunk keeps its own offset, so a receiver can restore the order.
std::vector<PlannedPacket> plan_scrambled(std::span<const tls::QuicPacketPlan> specs, size_t hello_len,
                                          size_t scid_len) {
  struct Chunk {
    uint64_t offset, length;
  };
  std::vector<Chunk> chunks;
  for (uint64_t off = 0; off < hello_len;) {
    // A quarter of the draws (75 to 99) give a chunk of 100 to 600 bytes, the rest one of 1 to 90.
    // The final chunk is clipped to the end of the hello.
    uint64_t len = uniform(0, 99) > 74 ? uniform(100, 600) : uniform(1, 90);
    len = std::min<uint64_t>(len, hello_len - off);
    chunks.push_back({off, len});
    off += len;
  }
  shuffle(chunks);

  struct Building {
    std::vector<InitialFrame> frames;
    uint64_t crypto_bytes = 0;
    uint64_t frames_size = 0;
  };
  std::vector<Building> packets(1);
  const size_t last = specs.size() - 1;
  for (const Chunk& c : chunks) {
    const size_t l = packets.size() - 1;
    const PlanSpec s = spec_at(specs, l);
    Building& cur = packets.back();
    const uint64_t size = s.pn_len + kInitialOverhead + scid_len + cur.frames_size + crypto_frame_size(c.offset, c.length);
    // Before the plan's last entry, a packet closes once it has its crypto quota or the next chunk
    // would overflow the datagram; from the last entry on, only the size counts. The quota is
    // tested before the chunk is added, so a packet may end above it. At index 16 chunks always
    // stay, which caps the plan at 17 packets.
    const bool stays = l > 15 || (std::min(l, last) < last ? (cur.crypto_bytes < s.crypto && size <= s.datagram)
                                                           : size <= s.datagram);
    // An empty packet accepts its first chunk whatever the size, so an oversized chunk never
    // leaves an empty packet behind.
    if (!stays && !cur.frames.empty()) packets.emplace_back();
    // emplace_back may reallocate packets and invalidate cur, so the target is looked up again.
    Building& into = packets.back();
    into.frames.push_back({InitialFrame::Kind::Crypto, c.offset, c.length});
    into.crypto_bytes += c.length;
    into.frames_size += crypto_frame_size(c.offset, c.length);
  }

  std::vector<PlannedPacket> out;
  for (size_t l = 0; l < packets.size(); ++l) {
    const PlanSpec s = spec_at(specs, l);
    Building& b = packets[l];
    const uint64_t used = kInitialOverhead + scid_len + s.pn_len + b.frames_size;
    const uint64_t room = s.datagram > used ? s.datagram - used : 0;
    // Each PING takes one byte, so the count is also limited by the room left.
    const uint64_t pings = std::min<uint64_t>(uniform(0, 6), room);
    for (uint64_t i = 0; i < pings; ++i) b.frames.push_back({InitialFrame::Kind::Ping, 0, 0});
    shuffle(b.frames);
    uint64_t x = room - pings;
    if (x > 0) {
      const uint64_t runs = uniform(1, std::min<uint64_t>(x, 8));
      for (uint64_t r = 0; r < runs; ++r) {
        const uint64_t to_come = runs - r - 1;
        // Each run leaves at least one byte for every run still to come, and the last takes the
        // remainder. With x = 10 and 3 runs, the first may take 1 to 8; if it takes 8, the other
        // two get 1 each.
        const uint64_t len = to_come == 0 ? x : uniform(1, x - to_come);
        x -= len;
        const size_t pos = static_cast<size_t>(uniform(0, b.frames.size()));
        b.frames.insert(b.frames.begin() + static_cast<std::ptrdiff_t>(pos), {InitialFrame::Kind::Padding, 0, len});
      }
    }
    out.push_back(PlannedPacket{std::move(b.frames), static_cast<size_t>(s.pn_len)});
  }
  return out;
}

// CRYPTO ranges are copied without a bounds check, so offset + length must stay within hello. Both
// planners ensure this by clipping to hello_len, provided they were given the size of this same
// hello.
std::vector<uint8_t> serialize_initial_frames(std::span<const InitialFrame> frames, std::span<const uint8_t> hello) {
  std::vector<uint8_t> out;
  for (const InitialFrame& f : frames) {
    switch (f.kind) {
      case InitialFrame::Kind::Crypto:
        out.push_back(0x06);
        put_varint(out, f.offset);
        put_varint(out, f.length);
        out.insert(out.end(), hello.begin() + static_cast<std::ptrdiff_t>(f.offset),
                   hello.begin() + static_cast<std::ptrdiff_t>(f.offset + f.length));
        break;
      case InitialFrame::Kind::Ping: out.push_back(0x01); break;
      case InitialFrame::Kind::Padding: out.insert(out.end(), f.length, 0); break;
    }
  }
  return out;
}

std::vector<uint8_t> build_transport_params(std::span<const tls::TransportParam> params, bool shuffle_params,
                                            std::span<const uint8_t> scid) {
  // Values are overwritten below, so the work is done on a copy and the template's parameters stay
  // unchanged for later connections.
  std::vector<tls::TransportParam> list(params.begin(), params.end());
  if (shuffle_params) shuffle(list);
  std::vector<uint8_t> out;
  for (tls::TransportParam& p : list) {
    uint64_t id = p.id;
    switch (p.kind) {
      case tls::TpKind::Fixed: break;
      case tls::TpKind::Scid: p.value.assign(scid.begin(), scid.end()); break;
      case tls::TpKind::Grease:
        // Only the content is random; the value keeps the length given in the template.
        fill_random(p.value);
        id = grease_param_id(p.id);
        break;
      case tls::TpKind::VersionInformation: regrease_versions(p.value); break;
    }
    put_varint(out, id);
    put_varint(out, p.value.size());
    out.insert(out.end(), p.value.begin(), p.value.end());
  }
  return out;
}

std::vector<uint8_t> builtin_quic_hello(std::string_view server_name) {
  std::vector<uint8_t> ext;
  auto extension = [&ext](uint16_t type, const std::vector<uint8_t>& body) {
    put_u16(ext, type);
    put_u16(ext, static_cast<uint16_t>(body.size()));
    ext.insert(ext.end(), body.begin(), body.end());
  };
  std::vector<uint8_t> b;
  // The list length covers the name plus 3 bytes: the name type and the 2-byte name length. A
  // 15-byte name gives 18.
  put_u16(b, static_cast<uint16_t>(server_name.size() + 3));
  b.push_back(0);
  put_u16(b, static_cast<uint16_t>(server_name.size()));
  b.insert(b.end(), server_name.begin(), server_name.end());
  extension(0x0000, b);
  extension(0x000a, {0x00, 0x04, 0x00, 0x1d, 0x00, 0x17});
  extension(0x000d, {0x00, 0x08, 0x04, 0x03, 0x08, 0x04, 0x08, 0x05, 0x04, 0x01});
  extension(0x002b, {0x02, 0x03, 0x04});
  // The list length 0x24 is 36: a 2-byte group, a 2-byte key length and 32 key bytes. Those 32 are
  // plain random bytes, drawn without computing a private key.
  b = {0x00, 0x24, 0x00, 0x1d, 0x00, 0x20};
  b.resize(b.size() + 32);
  fill_random(std::span<uint8_t>(b).subspan(6));
  extension(0x0033, b);
  extension(0x0010, {0x00, 0x03, 0x02, 'h', '3'});
  b.clear();
  // An integer value is itself a varint, preceded by its size: id 3 with 1472 is written as 03 02
  // 45 c0. A missing value writes a zero length.
  auto tp = [&b](uint64_t id, std::optional<uint64_t> value) {
    put_varint(b, id);
    if (!value) {
      put_varint(b, 0);
      return;
    }
    put_varint(b, varint_size(*value));
    put_varint(b, *value);
  };
  // The empty source connection id here agrees with the empty SCID that the built-in path puts in
  // the packet header.
  tp(0x0f, std::nullopt);
  tp(0x01, 30000);
  tp(0x03, 1472);
  tp(0x04, 12582912);
  tp(0x05, 1048576);
  tp(0x06, 1048576);
  tp(0x07, 1048576);
  tp(0x08, 100);
  tp(0x09, 100);
  extension(kQuicTransportParamsExt, b);

  const std::array<uint8_t, 32> random = random_array<32>();
  const uint16_t suites[] = {0x1301, 0x1302, 0x1303};
  return tls::frame_client_hello(0x0303, random, {}, suites, ext);
}

// The hello must be complete before planning starts, since frame offsets refer to its final bytes.
// A null template and one without planned packets both take the built-in path.
QuicInitials build_initials_from_template(const tls::QuicTemplate* tmpl, std::span<const uint8_t> dcid,
                                          std::string_view server_name) {
  QuicInitials out;
  const QuicInitialKeys keys = quic_initial_secrets(dcid);
  if (!tmpl || tmpl->initial_packets.empty()) {
    out.hello = builtin_quic_hello(server_name);
    InitialFrame crypto{InitialFrame::Kind::Crypto, 0, out.hello.size()};
    std::vector<uint8_t> payload = serialize_initial_frames({&crypto, 1}, out.hello);
    // Short payloads are extended with zeros, which are PADDING frames, to reach a 1200-byte
    // datagram. Larger ones are left at their own size.
    if (payload.size() + kBuiltinOverhead <= 1199) payload.resize(kBuiltinPayload, 0);
    out.datagrams.push_back(protect_initial_packet(kQuicVersion1, dcid, {}, payload, keys, 0, 4));
    return out;
  }

  // The same SCID goes into the transport parameters and every packet header, because QUIC
  // requires the two to match.
  std::vector<uint8_t> scid(tmpl->scid_len);
  fill_random(scid);
  const std::vector<uint8_t> params = build_transport_params(tmpl->transport_params, tmpl->shuffle_transport_params, scid);

  const tls::GreaseSet grease = tls::new_grease_set();
  const std::vector<uint16_t> suites = tls::hello_cipher_suites(tmpl->hello, grease);
  tls::HelloExtensionBuilder builder(grease, {tls::SuppliedExtension{kQuicTransportParamsExt, params}});
  const std::array<uint8_t, 32> share = random_array<32>();
  const std::vector<uint8_t> block =
      builder.build_hello_extensions(tmpl->hello, server_name, share, 2 * suites.size() + 45);
  const std::array<uint8_t, 32> random = random_array<32>();
  out.hello = tls::frame_client_hello(0x0303, random, {}, suites, block);

  const auto plan = tmpl->scramble_frames ? plan_scrambled(tmpl->initial_packets, out.hello.size(), scid.size())
                                          : plan_unscrambled(tmpl->initial_packets, out.hello.size(), scid.size());
  for (size_t i = 0; i < plan.size(); ++i) {
    const uint32_t pn = tmpl->first_pn + static_cast<uint32_t>(i);
    // The planner sized the packet with the plan's length. If that is 1 but the number is 300, two
    // bytes are used and the datagram ends up one byte longer than planned.
    const size_t pn_len = std::max(pn_bytes_needed(pn), plan[i].pn_len);
    const std::vector<uint8_t> payload = serialize_initial_frames(plan[i].frames, out.hello);
    out.datagrams.push_back(protect_initial_packet(kQuicVersion1, dcid, scid, payload, keys, pn, pn_len));
  }
  return out;
}

std::vector<std::vector<uint8_t>> build_quic_initials(quvo::MimicryEngine engine, const crypto::SessionPrk& prk,
                                                      std::string_view server_name) {
  if (engine != quvo::MimicryEngine::Quic) return {};
  const crypto::LegToken token = crypto::derive_client_datagram_keys(prk).leg_token;
  const std::shared_ptr<const tls::QuicTemplate> tmpl = tls::select_quic_profile(token);
  // tmpl stays in scope through this call and so keeps the template behind the raw pointer alive.
  // A null pointer selects the built-in hello.
  return build_initials_from_template(tmpl.get(), std::span<const uint8_t>(token.data(), 8), server_name).datagrams;
}

}  // namespace qv::quic
