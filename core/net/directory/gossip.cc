/*
 * Turns gossip messages into bytes and back, wraps them in AES-256-GCM, and serialises signed
 * topology reports. A plain message is one tag byte followed by a body whose layout depends on the
 * tag. Encrypting encodes the message first and seals those bytes into an Encrypted message, which
 * is then encoded like the others; decrypting runs the same path backwards and ends in the
 * ordinary decoder. Topology reports travel as opaque byte strings inside messages and are built
 * and parsed separately. No state is kept between calls apart from metrics counters.
 */
#include "core/net/directory/gossip.h"

#include "base/metrics.h"
#include "core/crypto/primitives.h"
#include "core/net/directory/metrics.h"
#include "core/net/directory/wire.h"

namespace qv::directory {
namespace {

// Salt and info both feed the key derivation, so nodes that differ in either one cannot decrypt
// each other's messages.
constexpr std::string_view kGossipSalt = "kelp-orbit-mixer-v9";
constexpr std::string_view kGossipInfo = "quvo-gossip-aes-256-gcm-v1";
// Must stay 19 bytes long: associated_data copies it into a 20-byte array and puts the reply flag
// in the last byte.
constexpr std::string_view kGossipAdLabel = "quvo-peer-gossip-v1";
constexpr std::string_view kTopologyLabel = "quvo-operator-topology-v1";

using Err = std::unexpected<GossipError>;
// The error keeps a view of the text rather than a copy, so pass string literals.
Err malformed(std::string_view t) { return Err(GossipError::malformed(t)); }

// Layout is a one-byte count, then each report as a two-byte length and its bytes. Limits are not
// checked here; decode_reports accepts at most 8 reports of up to 4096 bytes each.
void encode_reports(BytesMut& out, const std::vector<qv::Bytes>& reports) {
  out.put_u8(static_cast<uint8_t>(reports.size()));
  for (const auto& r : reports) {
    out.put_u16(static_cast<uint16_t>(r.size()));
    out.put(r.span());
  }
}

std::expected<std::vector<qv::Bytes>, GossipError> decode_reports(wire::Reader& r) {
  uint8_t n;
  if (!r.u8(n)) return malformed("truncated");
  // Checked before reserve, so the sender's count cannot drive the allocation.
  if (n > kMaxTopologyReports) return malformed("too many topology reports");
  std::vector<qv::Bytes> out;
  out.reserve(n);
  for (uint8_t i = 0; i < n; ++i) {
    uint16_t len;
    if (!r.u16(len)) return malformed("truncated");
    if (len > kMaxTopologyReport) return Err(GossipError::of(GossipErrorKind::TooLarge));
    std::span<const uint8_t> bytes;
    if (!r.take(len, bytes)) return malformed("truncated");
    // Copied because the span points into the caller's input buffer, which the message may
    // outlive.
    out.push_back(qv::Bytes::copy_from(bytes));
  }
  return out;
}

// Reads the body that follows the tag byte and leaves the reader just after it. Leftover bytes are
// not checked here; decode_gossip_message does that, so each case must consume exactly what it
// understands.
std::expected<GossipMessage, GossipError> decode_body(GossipTag tag, wire::Reader& r) {
  using namespace gossip;
  switch (tag) {
    case GossipTag::Digest: {
      uint16_t n;
      if (!r.u16(n)) return malformed("truncated");
      // The two-byte count could ask for 65535 entries, so it is bounded before resize allocates
      // them.
      if (n > kMaxDigestEntries) return malformed("digest too long");
      Digest m;
      m.entries.resize(n);
      for (auto& e : m.entries) {
        if (!r.array(e.node_id) || !r.u64(e.sequence)) return malformed("truncated");
      }
      return m;
    }
    case GossipTag::PushWithWants: {
      auto records = decode_record_batch(r);
      if (!records) return Err(records.error());
      // The wants start where the record batch ended, so the batch has to be decoded first even to
      // find their count.
      uint16_t w;
      if (!r.u16(w)) return malformed("truncated");
      if (w > kMaxWants) return malformed("want too long");
      PushWithWants m{std::move(*records), std::vector<NodeId>(w)};
      for (auto& id : m.wants) {
        if (!r.array(id)) return malformed("truncated");
      }
      return m;
    }
    case GossipTag::Push:
    case GossipTag::HintReply: {
      auto records = decode_record_batch(r);
      if (!records) return Err(records.error());
      // Both tags share one body layout; only the tag tells a pushed batch from a reply to a hint
      // request.
      if (tag == GossipTag::Push) return Push{std::move(*records)};
      return HintReply{std::move(*records)};
    }
    case GossipTag::PeerHintRequest: {
      uint8_t n;
      if (!r.u8(n)) return malformed("truncated");
      // A large count is lowered rather than rejected: 200 becomes 32, while 5 stays 5.
      return PeerHintRequest{static_cast<uint8_t>(std::min<size_t>(n, kMaxHintCount))};
    }
    case GossipTag::Encrypted: {
      uint8_t flag;
      uint16_t len;
      if (!r.u8(flag)) return malformed("truncated");
      if (flag > 1) return malformed("encrypted reply flag");
      if (!r.u16(len)) return malformed("truncated");
      // 28 bytes hold a nonce and a tag around an empty ciphertext. Such a payload passes here,
      // but even if it authenticates, decryption ends in an Empty error.
      if (len < kMinEncryptedPayload) return malformed("encrypted payload too short");
      std::span<const uint8_t> payload;
      if (!r.take(len, payload)) return malformed("truncated");
      return Encrypted{flag, qv::Bytes::copy_from(payload)};
    }
    case GossipTag::BridgeHintRequest: {
      uint8_t n;
      uint16_t len;
      if (!r.u8(n) || !r.u16(len)) return malformed("truncated");
      if (len > kMaxBridgeToken) return malformed("bridge token too long");
      std::span<const uint8_t> token;
      if (!r.take(len, token)) return malformed("truncated");
      if (!wire::is_utf8(token)) return malformed("bridge token is not utf-8");
      return BridgeHintRequest{static_cast<uint8_t>(std::min<size_t>(n, kMaxHintCount)),
                               std::string(reinterpret_cast<const char*>(token.data()), token.size())};
    }
    case GossipTag::MerkleRequest: {
      MerkleRequest m;
      // 36 is the 32-byte root plus the four-byte count. Checking both at once means the two reads
      // below cannot fail, so their results are ignored.
      if (r.remaining() < 36) return malformed("truncated");
      r.array(m.root);
      r.u32(m.count);
      return m;
    }
    case GossipTag::MerkleReply: {
      uint8_t flag;
      if (!r.u8(flag)) return malformed("truncated");
      if (flag > 1) return malformed("Merkle reply flag");
      return MerkleReply{flag == 1};
    }
    case GossipTag::IbltTable: {
      auto table = decode_iblt(r.rest());
      if (!table) return malformed("invalid IBLT table");
      std::span<const uint8_t> all;
      // decode_iblt received the remaining bytes as a span, so the reader is moved to the end
      // here; otherwise the trailing-bytes check would reject every table.
      r.take(r.remaining(), all);
      return IbltTable{std::move(*table)};
    }
    case GossipTag::ReconcileFailed: return ReconcileFailed{};
    case GossipTag::TopologyReports:
    case GossipTag::TopologyReportsReply: {
      auto reports = decode_reports(r);
      if (!reports) return Err(reports.error());
      if (tag == GossipTag::TopologyReports) return TopologyReports{std::move(*reports)};
      return TopologyReportsReply{std::move(*reports)};
    }
  }
  return Err(GossipError::unknown_tag(static_cast<uint8_t>(tag)));
}

// For an Encrypted message this returns the stored flag byte as it is; for other kinds it derives
// 0 or 1 from is_reply.
uint8_t reply_flag_of(const GossipMessage& m) {
  if (const auto* e = std::get_if<gossip::Encrypted>(&m)) return e->reply_flag;
  return is_reply(m) ? 1 : 0;
}

// Builds the data that is authenticated but not encrypted: the label in bytes 0 to 18 and the flag
// in byte 19. Sealing and opening must produce identical bytes or authentication fails.
std::array<uint8_t, 20> associated_data(uint8_t flag) {
  std::array<uint8_t, 20> ad;
  std::copy(kGossipAdLabel.begin(), kGossipAdLabel.end(), ad.begin());
  ad[19] = flag;
  return ad;
}

// Shared by the body, full report and signing encoders, so the signed bytes match the transmitted
// ones. Any layout change must be mirrored in parse_topology_report, including its length formula.
void write_topology_body(BytesMut& out, const TopologyReport& rep) {
  auto desc = encode_descriptor_record(rep.descriptor);
  out.put_u8(1);
  out.put(rep.network_id);
  out.put_u16(static_cast<uint16_t>(desc.size()));
  out.put(desc.span());
  out.put_u64(rep.generated_at);
  out.put_u64(rep.expires_at);
  out.put_u16(static_cast<uint16_t>(rep.entries.size()));
  for (const auto& e : rep.entries) {
    out.put(e.peer);
    // Bit 0 and bit 1 carry the two link flags, so both set gives 3. The parser accepts only 1 to
    // 3, so an entry needs at least one of them.
    out.put_u8(static_cast<uint8_t>((e.link_bit0 ? 1 : 0) | (e.link_bit1 ? 2 : 0)));
    // Since all bits set means absent, a real value of 0xFFFFFFFF would come back as no value.
    out.put_u32(e.link_value.value_or(0xFFFFFFFFu));
    out.put_u64(e.seen_at);
  }
}

}  // namespace

std::string gossip_error_to_string(const GossipError& e) {
  switch (e.kind) {
    case GossipErrorKind::Empty: return "empty gossip message";
    case GossipErrorKind::UnknownTag: return "unknown gossip tag " + std::to_string(e.tag);
    case GossipErrorKind::Malformed: return "malformed gossip message: " + std::string(e.text);
    case GossipErrorKind::TooLarge: return "gossip message too large";
  }
  return "gossip error";
}

// Encrypted messages answer from their outer flag, so a reply can be recognised without the key. A
// new reply kind must be listed here, or it will be wrapped with flag 0.
bool is_reply(const GossipMessage& m) {
  switch (gossip_tag(m)) {
    case GossipTag::PushWithWants:
    case GossipTag::HintReply:
    case GossipTag::MerkleReply:
    case GossipTag::ReconcileFailed:
    case GossipTag::TopologyReportsReply: return true;
    case GossipTag::Encrypted: return std::get<gossip::Encrypted>(m).reply_flag == 1;
    default: return false;
  }
}

qv::Bytes encode_gossip_message(const GossipMessage& msg) {
  using namespace gossip;
  BytesMut out;
  out.put_u8(static_cast<uint8_t>(gossip_tag(msg)));
  std::visit(
      [&out](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, Digest>) {
          out.put_u16(static_cast<uint16_t>(m.entries.size()));
          for (const auto& e : m.entries) {
            out.put(e.node_id);
            out.put_u64(e.sequence);
          }
        } else if constexpr (std::is_same_v<T, PushWithWants>) {
          encode_record_batch(out, std::span<const NodeDescriptor>(m.records));
          out.put_u16(static_cast<uint16_t>(m.wants.size()));
          for (const auto& id : m.wants) out.put(id);
        } else if constexpr (std::is_same_v<T, Push> || std::is_same_v<T, HintReply>) {
          encode_record_batch(out, std::span<const NodeDescriptor>(m.records));
        } else if constexpr (std::is_same_v<T, PeerHintRequest>) {
          out.put_u8(m.count);
        } else if constexpr (std::is_same_v<T, Encrypted>) {
          out.put_u8(m.reply_flag);
          out.put_u16(static_cast<uint16_t>(m.payload.size()));
          out.put(m.payload.span());
        } else if constexpr (std::is_same_v<T, BridgeHintRequest>) {
          // Clamped on writing as well as on reading, whereas the PeerHintRequest count is written
          // unchanged and clamped only by the decoder.
          out.put_u8(static_cast<uint8_t>(std::min<size_t>(m.count, kMaxHintCount)));
          out.put_u16(static_cast<uint16_t>(m.token.size()));
          out.put(m.token);
        } else if constexpr (std::is_same_v<T, MerkleRequest>) {
          out.put(m.root);
          out.put_u32(m.count);
        } else if constexpr (std::is_same_v<T, MerkleReply>) {
          out.put_u8(m.matches ? 1 : 0);
        } else if constexpr (std::is_same_v<T, IbltTable>) {
          encode_iblt(out, m.table);
        } else if constexpr (std::is_same_v<T, ReconcileFailed>) {
        } else {
          // Reached by both topology report kinds, which share the reports field and the same
          // layout.
          encode_reports(out, m.reports);
        }
      },
      msg);
  return out.freeze();
}

std::expected<GossipMessage, GossipError> decode_gossip_message(std::span<const uint8_t> bytes) {
  if (bytes.size() > kMaxGossipMessage) return Err(GossipError::of(GossipErrorKind::TooLarge));
  if (bytes.empty()) return Err(GossipError::of(GossipErrorKind::Empty));
  const uint8_t tag = bytes[0];
  // The upper bound has to follow the last enumerator; a new tag is rejected here until it is
  // raised.
  if (tag < 1 || tag > 13) return Err(GossipError::unknown_tag(tag));
  wire::Reader r(bytes.subspan(1));
  auto m = decode_body(static_cast<GossipTag>(tag), r);
  if (!m) return m;
  // A valid message must fill the input exactly, so a body with even one extra byte is refused.
  if (!r.at_end()) return malformed("trailing bytes");
  return m;
}

// The result depends only on the secret and the fixed salt and info, so nodes with the same secret
// reach the same key without exchanging it.
std::array<uint8_t, 32> derive_gossip_key(std::span<const uint8_t, 32> swarm_secret) {
  std::array<uint8_t, 32> key;
  crypto::hkdf(crypto::as_bytes(kGossipSalt), swarm_secret, crypto::as_bytes(kGossipInfo), key);
  return key;
}

namespace {
// The AES-256-GCM context of the swarm key; nullopt when the backend refuses it.
std::optional<crypto::Aead> gossip_cipher(std::span<const uint8_t, 32> swarm_secret) {
  auto key = derive_gossip_key(swarm_secret);
  auto aead = crypto::Aead::try_new(crypto::AeadAlg::Aes256Gcm, key);
  // Wipes the local key whether or not the context could be created.
  crypto::secure_zero(key.data(), key.size());
  return aead;
}
}  // namespace

std::expected<gossip::Encrypted, GossipError> encrypt_gossip_message(std::span<const uint8_t, 32> swarm_secret,
                                                                     const GossipMessage& m) {
  std::array<uint8_t, kGossipNonceLen> nonce;
  // A fresh nonce per call is essential: under GCM, repeating one with the same key exposes
  // relations between plaintexts and makes forgeries possible.
  crypto::random_bytes(nonce);
  return encrypt_gossip_message_with_nonce(swarm_secret, m, nonce);
}

// Produces nonce, ciphertext and tag in one buffer. A PeerHintRequest encodes to 2 bytes, so its
// payload is 12 + 2 + 16 = 30 bytes.
std::expected<gossip::Encrypted, GossipError> encrypt_gossip_message_with_nonce(
    std::span<const uint8_t, 32> swarm_secret, const GossipMessage& m, std::span<const uint8_t, 12> nonce) {
  const uint8_t flag = reply_flag_of(m);
  const qv::Bytes plain = encode_gossip_message(m);
  const size_t payload_len = kGossipNonceLen + plain.size() + crypto::kAeadTagLen;
  // The wrapper adds a tag byte, a flag and a two-byte length. The largest payload allowed is
  // 14996, which with those 4 bytes gives exactly the 15000-byte message limit.
  if (payload_len >= kMaxGossipMessage - 3) return Err(GossipError::of(GossipErrorKind::TooLarge));

  std::vector<uint8_t> payload(payload_len);
  std::copy(nonce.begin(), nonce.end(), payload.begin());
  std::copy(plain.begin(), plain.end(), payload.begin() + kGossipNonceLen);
  auto aead = gossip_cipher(swarm_secret);
  if (!aead) return malformed("gossip key");
  const auto ad = associated_data(flag);
  // Body and tag are views into payload, and sealing overwrites the plaintext in place, so the
  // vector must not be resized before it is moved out.
  std::span<uint8_t> body(payload.data() + kGossipNonceLen, plain.size());
  std::span<uint8_t, 16> tag(payload.data() + kGossipNonceLen + plain.size(), 16);
  if (!aead->try_seal(nonce, ad, body, tag)) return malformed("gossip encryption failed");
  directory_metrics().gossip_encrypted_outbound_total.fetch_add(1, std::memory_order_relaxed);
  metrics::counter("quillvane_directory_gossip_encrypted_total", 1, {{"direction", "outbound"}});
  return gossip::Encrypted{flag, qv::Bytes(std::move(payload))};
}

std::expected<GossipMessage, GossipError> decrypt_gossip_message(std::span<const uint8_t, 32> swarm_secret,
                                                                 const gossip::Encrypted& m) {
  // Needed even though the decoder checks it too, since a message may be built directly. A shorter
  // payload would make the body_len subtraction below wrap around.
  if (m.payload.size() < kMinEncryptedPayload) return malformed("encrypted payload too short");
  auto aead = gossip_cipher(swarm_secret);
  if (!aead) return malformed("gossip key");
  auto nonce = m.payload.span().first(kGossipNonceLen);
  const size_t body_len = m.payload.size() - kGossipNonceLen - crypto::kAeadTagLen;
  // Opening works in place and the message is const, so the ciphertext is copied first.
  std::vector<uint8_t> plain(m.payload.begin() + kGossipNonceLen, m.payload.begin() + kGossipNonceLen + body_len);
  std::span<const uint8_t, 16> tag(m.payload.data() + kGossipNonceLen + body_len, 16);
  if (!aead->open(nonce, associated_data(m.reply_flag), plain, tag)) {
    return malformed("gossip authentication failed");
  }
  auto inner = decode_gossip_message(plain);
  if (!inner) return inner;
  // The outer flag must agree with what was inside: a PushWithWants under flag 0 is rejected,
  // although it authenticated. Callers can therefore rely on is_reply giving the same answer
  // before and after decryption.
  if (reply_flag_of(*inner) != m.reply_flag) return malformed("encrypted reply marker mismatch");
  directory_metrics().gossip_encrypted_inbound_total.fetch_add(1, std::memory_order_relaxed);
  metrics::counter("quillvane_directory_gossip_encrypted_total", 1, {{"direction", "inbound"}});
  // Only one layer is allowed, so a successful result is never itself Encrypted.
  if (std::holds_alternative<gossip::Encrypted>(*inner)) return malformed("nested encrypted message");
  return inner;
}

qv::Bytes encode_topology_report_body(const TopologyReport& rep) {
  BytesMut out;
  write_topology_body(out, rep);
  return out.freeze();
}

qv::Bytes encode_topology_report(const TopologyReport& rep) {
  BytesMut out;
  write_topology_body(out, rep);
  out.put(rep.signature);
  return out.freeze();
}

// The label ties the signature to this purpose and is not part of the transmitted report, so a
// verifier has to rebuild these bytes from the parsed report.
qv::Bytes topology_signing_message(const TopologyReport& rep) {
  BytesMut out;
  out.put(kTopologyLabel);
  write_topology_body(out, rep);
  return out.freeze();
}

// Returns the signature and both times as read, without verifying the signature or comparing the
// times with a clock; that is left to the caller.
std::optional<TopologyReport> parse_topology_report(std::span<const uint8_t> bytes) {
  wire::Reader r(bytes);
  TopologyReport rep;
  uint8_t version;
  uint16_t desc_len, n;
  std::span<const uint8_t> desc;
  if (!r.u8(version) || version != 1 || !r.array(rep.network_id) || !r.u16(desc_len) || !r.take(desc_len, desc)) {
    return std::nullopt;
  }
  auto d = decode_descriptor_record(desc);
  if (!d) return std::nullopt;
  rep.descriptor = std::move(*d);
  if (!r.u64(rep.generated_at) || !r.u64(rep.expires_at) || !r.u16(n) || n > kMaxTopologyEntries) {
    return std::nullopt;
  }
  // 37 covers the fixed fields: 1 + 16 + 2 + 8 + 8 + 2. Each entry takes 29 and the signature 64,
  // so a 100-byte descriptor with two entries needs 37 + 100 + 58 + 64 = 259 bytes. The exact
  // match rules out truncation and trailing data, which is why the reads below ignore their
  // results.
  if (bytes.size() != 37 + size_t{desc_len} + 29 * size_t{n} + 64) return std::nullopt;
  rep.entries.resize(n);
  for (auto& e : rep.entries) {
    uint8_t flags = 0;
    uint32_t value = 0;
    r.array(e.peer);
    r.u8(flags);
    r.u32(value);
    r.u64(e.seen_at);
    if (flags < 1 || flags > 3) return std::nullopt;
    e.link_bit0 = (flags & 1) != 0;
    e.link_bit1 = (flags & 2) != 0;
    if (value != 0xFFFFFFFFu) e.link_value = value;
  }
  r.array(rep.signature);
  return rep;
}

}  // namespace qv::directory
