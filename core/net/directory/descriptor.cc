/*
 * Encodes, decodes, checks and signs node descriptors. One body writer feeds both the stored
 * record, which appends a 64-byte signature, and the signing message, which puts a label in front,
 * so the two cannot drift apart. Decoding tests only layout and counts; identity, times, endpoints
 * and signature are judged by check_descriptor on the decoded value. Endorsements sign the
 * identity keys and their own expiry instead of the body, and are verified separately against a
 * key list from the caller. A descriptor must therefore be signed last, once its fields and
 * endorsements are final.
 */
#include "core/net/directory/descriptor.h"

#include <arpa/inet.h>

#include <algorithm>
#include <limits>

#include "base/metrics.h"
#include "core/crypto/primitives.h"
#include "core/net/directory/ip_literal.h"
#include "core/net/directory/metrics.h"
#include "core/net/directory/wire.h"

namespace qv::directory {
namespace {

// Each purpose has its own label, so bytes hashed or signed for one use do not match those of
// another.
constexpr std::string_view kNodeIdLabel = "quvo-node-id-v1";                       // no terminator
// The explicit length keeps the final zero byte: 18 characters plus the zero make 19. A view built
// from the pointer alone would stop before it.
constexpr std::string_view kSigningLabel{"quvo-descriptor-v1\0", 19};
constexpr std::string_view kEndorseLabel{"quvo-endorse-v1\0", 16};

crypto::ByteView view(std::string_view s) { return crypto::as_bytes(s); }

// Folds only A to Z, independent of the locale.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lo = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lo(a[i]) != lo(b[i])) return false;
  }
  return true;
}

bool ends_with_icase(std::string_view s, std::string_view suffix) {
  // The size test comes first, as the subtraction would wrap for a string shorter than the suffix.
  return s.size() >= suffix.size() && ascii_iequals(s.substr(s.size() - suffix.size()), suffix);
}

// The length takes one byte, so the text must not exceed 255 bytes: 300 would be written as 44.
void put_text(BytesMut& out, std::string_view s) {
  out.put_u8(static_cast<uint8_t>(s.size()));
  out.put(s);
}

void write_body(BytesMut& out, const NodeDescriptor& d) {
  // The version is derived, not stored: 1 without endorsements, 2 with them. Adding the first
  // endorsement therefore changes the first byte of the body, and with it the signed message.
  out.put_u8(d.endorsements.empty() ? 1 : 2);
  out.put(d.node_id);
  out.put(d.static_key);
  out.put(d.signing_key);
  out.put_u8(d.flags);
  out.put_u8(d.capabilities);
  out.put_u8(d.proto_min);
  out.put_u8(d.proto_max);
  out.put_u64(d.sequence);
  out.put_u64(d.issued_at);
  out.put_u64(d.expires_at);
  put_text(out, d.decoy_sni);
  out.put_u8(static_cast<uint8_t>(d.endpoints.size()));
  for (const auto& ep : d.endpoints) {
    out.put_u8(ep.kind);
    put_text(out, ep.host);
    out.put_u16(ep.port);
  }
  // Version 1 carries no endorsement count at all, not even a zero, so this condition must agree
  // with the one that picks the version.
  if (!d.endorsements.empty()) {
    out.put_u8(static_cast<uint8_t>(d.endorsements.size()));
    for (const auto& e : d.endorsements) {
      out.put(e.endorser_key);
      out.put_u64(e.expires_at);
      out.put(e.signature);
    }
  }
}

// Must match write_body field by field, because the cache writes this size, plus the signature, as
// the length in front of a record. With no decoy name and one endpoint with a 16-character host,
// it gives 111 + 20 = 131, and the record has 195 bytes.
size_t body_size(const NodeDescriptor& d) {
  size_t n = 1 + 16 + 32 + 32 + 4 + 24 + 1 + d.decoy_sni.size() + 1;
  for (const auto& ep : d.endpoints) n += 1 + 1 + ep.host.size() + 2;
  // 104 is a 32-byte key, an 8-byte expiry and a 64-byte signature.
  if (!d.endorsements.empty()) n += 1 + 104 * d.endorsements.size();
  return n;
}

// Reads a length byte and that many bytes, then copies them, so the returned string does not
// depend on the input buffer.
std::expected<std::string, DescriptorError> read_text(wire::Reader& r) {
  uint8_t len;
  std::span<const uint8_t> bytes;
  if (!r.u8(len) || !r.take(len, bytes)) return std::unexpected(DescriptorError::malformed("truncated"));
  if (!wire::is_utf8(bytes)) return std::unexpected(DescriptorError::malformed("utf8"));
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

bool is_public_ipv4(const std::array<uint8_t, 4>& a) {
  if (a == std::array<uint8_t, 4>{0, 0, 0, 0} || a == std::array<uint8_t, 4>{255, 255, 255, 255}) return false;
  if (a[0] == 127 || is_private_ipv4(a)) return false;
  if (a[0] == 169 && a[1] == 254) return false;
  // This and the next two lines refuse the address blocks set aside for documentation.
  if (a[0] == 192 && a[1] == 0 && a[2] == 2) return false;
  if (a[0] == 198 && a[1] == 51 && a[2] == 100) return false;
  if (a[0] == 203 && a[1] == 0 && a[2] == 113) return false;
  if (a[0] == 100 && (a[1] & 0xC0) == 64) return false;
  // Multicast (224/4) is no place to reach a node; 240/4 is reserved.
  if (a[0] >= 224) return false;
  return true;
}

bool is_public_ipv6(const std::array<uint8_t, 16>& a) {
  static constexpr std::array<uint8_t, 16> kUnspecified{};
  std::array<uint8_t, 16> loopback{};
  loopback[15] = 1;
  if (a == kUnspecified || a == loopback) return false;
  // Clearing the lowest bit lets one comparison cover both fc and fd.
  if ((a[0] & 0xFE) == 0xFC) return false;                 // fc00::/7
  if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) return false;  // fe80::/10
  if (a[0] == 0xFF) return false;                           // multicast
  return true;
}

bool is_public_ip(const IpLiteral& ip) {
  if (ip.is_v4) return is_public_ipv4(ip.v4());
  // An IPv4-mapped address reaches the IPv4 host it carries: judge that one.
  if (auto mapped = ip.mapped_v4()) return is_public_ipv4(*mapped);
  return is_public_ipv6(ip.bytes);
}

}  // namespace

std::string to_string(const DescriptorError& e) {
  switch (e.kind) {
    case DescriptorErrorKind::Malformed: return "malformed: " + std::string(e.text);
    case DescriptorErrorKind::UnsupportedVersion: return "unsupported version " + std::to_string(e.version);
    case DescriptorErrorKind::NodeIdMismatch: return "node id mismatch";
    case DescriptorErrorKind::BadSignature: return "bad signature";
    case DescriptorErrorKind::Expired: return "expired";
    case DescriptorErrorKind::NotYetValid: return "not yet valid";
    case DescriptorErrorKind::BadLifetime: return "bad lifetime";
    case DescriptorErrorKind::InvalidField: return "invalid field: " + std::string(e.text);
    case DescriptorErrorKind::NonPublicHost: return "non-public host";
    case DescriptorErrorKind::PrivateAddress: return "private address";
  }
  return "unknown";
}

// The id is the first 16 bytes of the SHA-256 hash over the label, the signing key and the static
// key, in that order. Changing the order or the label would change every node's id.
NodeId compute_node_id(std::span<const uint8_t, 32> signing_key, std::span<const uint8_t, 32> static_key) {
  auto h = crypto::sha256({view(kNodeIdLabel), signing_key, static_key});
  NodeId id;
  std::copy_n(h.begin(), id.size(), id.begin());
  return id;
}

std::string node_id_to_hex(const NodeId& id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(32);
  for (uint8_t b : id) {
    s.push_back(kHex[b >> 4]);
    s.push_back(kHex[b & 15]);
  }
  return s;
}

// Accepts surrounding whitespace and either letter case, but what remains must be exactly 32 hex
// digits.
std::optional<NodeId> parse_node_id(std::string_view text) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  if (text.size() != 32) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  NodeId id;
  for (size_t i = 0; i < 16; ++i) {
    int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The shift binds tighter than the OR: '4' and 'f' give 0x4f.
    id[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return id;
}

size_t descriptor_record_size(const NodeDescriptor& d) { return body_size(d) + 64; }

qv::Bytes encode_descriptor_body(const NodeDescriptor& d) {
  BytesMut out(body_size(d));
  write_body(out, d);
  return out.freeze();
}

qv::Bytes encode_descriptor_record(const NodeDescriptor& d) {
  BytesMut out(body_size(d) + 64);
  write_body(out, d);
  out.put(d.signature);
  return out.freeze();
}

// Produces the same bytes as encode_descriptor_record without a buffer in between, so the two must
// be changed together.
void append_descriptor_record(BytesMut& out, const NodeDescriptor& d) {
  write_body(out, d);
  out.put(d.signature);
}

// Covers the endorsements too, since they are part of the body; adding or removing one calls for a
// new signature.
qv::Bytes descriptor_signing_message(const NodeDescriptor& d) {
  BytesMut out(kSigningLabel.size() + body_size(d));
  out.put(kSigningLabel);
  write_body(out, d);
  return out.freeze();
}

// Leaves out sequence, times and endpoints, so an endorsement outlasts a descriptor's renewal
// while both keys stay the same. The id is computed from the keys instead of being read from the
// descriptor.
qv::Bytes endorsement_message(const NodeDescriptor& d, uint64_t endorsement_expires_at) {
  BytesMut out(kEndorseLabel.size() + 16 + 64 + 8);
  out.put(kEndorseLabel);
  out.put(compute_node_id(d.signing_key, d.static_key));
  out.put(d.static_key);
  out.put(d.signing_key);
  out.put_u64(endorsement_expires_at);
  return out.freeze();
}

std::expected<NodeDescriptor, DescriptorError> decode_descriptor_record(std::span<const uint8_t> bytes) {
  const auto truncated = std::unexpected(DescriptorError::malformed("truncated"));
  if (bytes.empty()) return truncated;
  // Looked at before the length, so a short input of another version is reported as unsupported
  // and not as truncated.
  const uint8_t version = bytes[0];
  if (version != 1 && version != 2) {
    return std::unexpected(DescriptorError{DescriptorErrorKind::UnsupportedVersion, {}, version});
  }
  if (bytes.size() < 17) return truncated;

  wire::Reader r(bytes.subspan(1));
  NodeDescriptor d;
  // The order of these reads is the wire order of write_body; the first one that fails stops the
  // chain.
  if (!r.array(d.node_id) || !r.array(d.static_key) || !r.array(d.signing_key) || !r.u8(d.flags) ||
      !r.u8(d.capabilities) || !r.u8(d.proto_min) || !r.u8(d.proto_max) || !r.u64(d.sequence) ||
      !r.u64(d.issued_at) || !r.u64(d.expires_at)) {
    return truncated;
  }
  auto sni = read_text(r);
  if (!sni) return std::unexpected(sni.error());
  d.decoy_sni = std::move(*sni);

  uint8_t n_endpoints;
  if (!r.u8(n_endpoints)) return truncated;
  if (n_endpoints == 0 || n_endpoints > 4) return std::unexpected(DescriptorError::malformed("endpoint count"));
  d.endpoints.reserve(n_endpoints);
  for (uint8_t i = 0; i < n_endpoints; ++i) {
    DescriptorEndpoint ep;
    if (!r.u8(ep.kind)) return truncated;
    if (ep.kind > 1) return std::unexpected(DescriptorError::malformed("endpoint kind"));
    auto host = read_text(r);
    if (!host) return std::unexpected(host.error());
    ep.host = std::move(*host);
    if (!r.u16(ep.port)) return truncated;
    d.endpoints.push_back(std::move(ep));
  }

  // The signature is later checked over a fresh encoding, so decoding must lose nothing. Refusing
  // version 2 with a count of zero is part of that: it would be encoded again as version 1.
  if (version == 2) {
    uint8_t n_endorsements;
    if (!r.u8(n_endorsements)) return truncated;
    if (n_endorsements == 0 || n_endorsements > 2) {
      return std::unexpected(DescriptorError::malformed("endorsement count"));
    }
    for (uint8_t i = 0; i < n_endorsements; ++i) {
      Endorsement e;
      if (!r.array(e.endorser_key) || !r.u64(e.expires_at) || !r.array(e.signature)) return truncated;
      d.endorsements.push_back(e);
    }
  }

  if (!r.array(d.signature)) return truncated;
  // The signature has to be the last thing in the input; a caller holding several records must cut
  // them apart first.
  if (!r.at_end()) return std::unexpected(DescriptorError::malformed("trailing bytes"));
  return d;
}

std::expected<void, DescriptorError> check_host_name(std::string_view host) {
  if (host.empty() || host.size() > 253) return std::unexpected(DescriptorError::invalid_field("host length"));
  // Literals are let through before the character test, which would refuse the colons of an IPv6
  // address.
  if (parse_ip_literal(host)) return {};
  const auto bad = std::unexpected(DescriptorError::invalid_field("host characters"));
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '_';
    if (!ok) return bad;
  }
  // A name written with the root dot, such as "example.org.", is refused here.
  if (host.front() == '.' || host.front() == '-' || host.back() == '.') return bad;
  return {};
}

bool is_private_ipv4(const std::array<uint8_t, 4>& a) {
  return a[0] == 10 || (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168);
}

// An address is judged by its range, any other name by its spelling alone.
bool is_public_host(std::string_view host) {
  if (auto ip = host_address(host)) return is_public_ip(*ip);
  // Host names are case-insensitive, so the suffixes are too.
  if (ascii_iequals(host, "localhost")) return false;
  if (ends_with_icase(host, ".local") || ends_with_icase(host, ".internal")) return false;
  return true;
}

// Returns the first failure found, with the signature last because it is the costly test.
// `allow_private` lifts only the public-host rules; host syntax and port are still checked.
std::expected<void, DescriptorError> check_descriptor(const NodeDescriptor& d, uint64_t now, bool allow_private) {
  // Ties the id to both keys, so it cannot be chosen freely.
  if (d.node_id != compute_node_id(d.signing_key, d.static_key)) {
    return std::unexpected(DescriptorError::of(DescriptorErrorKind::NodeIdMismatch));
  }
  if (d.proto_min > d.proto_max) return std::unexpected(DescriptorError::malformed("proto range"));
  // The first comparison guards the second, where the unsigned subtraction would wrap if the issue
  // time came after the expiry.
  if (d.issued_at >= d.expires_at || d.expires_at - d.issued_at > kMaxDescriptorLifetime) {
    return std::unexpected(DescriptorError::of(DescriptorErrorKind::BadLifetime));
  }
  // Stops at the largest value instead of wrapping, which would turn a very late `now` into a tiny
  // horizon.
  const uint64_t horizon =
      now > std::numeric_limits<uint64_t>::max() - kClockSkewAllowance ? std::numeric_limits<uint64_t>::max()
                                                                        : now + kClockSkewAllowance;
  if (d.issued_at > horizon) return std::unexpected(DescriptorError::of(DescriptorErrorKind::NotYetValid));
  // The clock allowance applies only to the issue time; a descriptor counts as expired from the
  // exact second of its expiry.
  if (now >= d.expires_at) return std::unexpected(DescriptorError::of(DescriptorErrorKind::Expired));
  if (d.endpoints.empty() || d.endpoints.size() > 4) {
    return std::unexpected(DescriptorError::malformed("endpoint count"));
  }
  for (const auto& ep : d.endpoints) {
    if (auto ok = check_host_name(ep.host); !ok) return ok;
    if (ep.port == 0) return std::unexpected(DescriptorError::invalid_field("port 0"));
    if (allow_private) continue;
    if (auto ip = host_address(ep.host)) {
      if (!is_public_ip(*ip)) {
        // The error depends on the node's role: an exit-capable one gets the host error without a
        // count, others raise both counters and get the address error.
        if (d.is_exit_capable()) return std::unexpected(DescriptorError::of(DescriptorErrorKind::NonPublicHost));
        directory_metrics().egress_validation_failed_total.fetch_add(1, std::memory_order_relaxed);
        metrics::counter("quillvane_egress_validation_failed_total");
        return std::unexpected(DescriptorError::of(DescriptorErrorKind::PrivateAddress));
      }
    } else if (!is_public_host(ep.host)) {
      return std::unexpected(DescriptorError::of(DescriptorErrorKind::NonPublicHost));
    }
  }
  // An empty decoy name is allowed. Otherwise the detailed host error is replaced by one that
  // names this field.
  if (!d.decoy_sni.empty() && !check_host_name(d.decoy_sni)) {
    return std::unexpected(DescriptorError::invalid_field("decoy sni"));
  }
  auto msg = descriptor_signing_message(d);
  if (!crypto::ed25519_verify(d.signing_key, msg.span(), d.signature)) {
    return std::unexpected(DescriptorError::of(DescriptorErrorKind::BadSignature));
  }
  return {};
}

// Takes no clock, so a true result says nothing about whether the endorsement has expired.
bool verify_endorsement(const NodeDescriptor& d, const Endorsement& e, std::span<const PublicKey> trusted) {
  // Looking the key up first spares a signature check for endorsers that are not in the list.
  if (std::find(trusted.begin(), trusted.end(), e.endorser_key) == trusted.end()) return false;
  auto msg = endorsement_message(d, e.expires_at);
  // The strict verifier also refuses keys that are not valid points.
  return crypto::ed25519_verify(e.endorser_key, msg.span(), e.signature);
}

// Picks the latest expiry among the endorsements that verify: 100 and 300 give 300. Test `found`
// before using the expiry, because with no match it keeps its initial value.
BestEndorsement best_endorsement(const NodeDescriptor& d, std::span<const PublicKey> trusted) {
  BestEndorsement best;
  for (const auto& e : d.endorsements) {
    if (!verify_endorsement(d, e, trusted)) continue;
    if (!best.found || e.expires_at > best.expires_at) best.expires_at = e.expires_at;
    best.found = true;
  }
  return best;
}

// Fills in the signing key, the id and then the signature; the order matters because the body
// contains the first two. Other fields must be set beforehand, and changing one later invalidates
// the signature.
void sign_descriptor(NodeDescriptor& d, std::span<const uint8_t, 32> seed) {
  std::array<uint8_t, 32> seed_arr;
  std::copy(seed.begin(), seed.end(), seed_arr.begin());
  auto kp = crypto::ed25519_from_seed(seed_arr);
  // Wipes the local copy of the seed once the key pair is built; signing below uses the one in the
  // pair.
  crypto::secure_zero(seed_arr.data(), seed_arr.size());
  d.signing_key = kp.public_key;
  d.node_id = compute_node_id(d.signing_key, d.static_key);
  auto msg = descriptor_signing_message(d);
  d.signature = crypto::ed25519_sign(kp.seed, msg.span());
}

// The descriptor's two keys must already be set, since they are what gets signed. The result is
// only returned: once the caller adds it to the descriptor, the body has changed and
// sign_descriptor must run again.
Endorsement make_endorsement(const NodeDescriptor& d, std::span<const uint8_t, 32> seed, uint64_t expires_at) {
  std::array<uint8_t, 32> seed_arr;
  std::copy(seed.begin(), seed.end(), seed_arr.begin());
  auto kp = crypto::ed25519_from_seed(seed_arr);
  crypto::secure_zero(seed_arr.data(), seed_arr.size());
  Endorsement e;
  e.endorser_key = kp.public_key;
  e.expires_at = expires_at;
  auto msg = endorsement_message(d, expires_at);
  e.signature = crypto::ed25519_sign(kp.seed, msg.span());
  return e;
}

}  // namespace qv::directory
