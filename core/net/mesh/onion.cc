/*
 * Turns onion routing instructions into sealed capsules and back. Sealing checks an instruction,
 * encodes it as bytes and encrypts them with HPKE to the recipient's public key and name; opening
 * decrypts with the node's own secret and name, then parses strictly. A forward instruction
 * carries the next peer and a further capsule as opaque bytes, so layers are built from the exit
 * outwards and each opening uncovers one. The writers and readers mirror each other field by
 * field, with big-endian numbers and length-prefixed strings, so a change to the layout has to be
 * made on both sides. Readers share one cursor that moves forward through the plaintext.
 */
#include "core/net/mesh/onion.h"

#include <algorithm>

#include "base/text.h"
#include "core/crypto/hpke.h"
#include "core/net/directory/wire.h"

namespace qv::mesh {

namespace {

// The explicit length keeps the closing NUL: 23 characters and the NUL make 24. Without the length
// the view would stop before the NUL, the HPKE info would change, and capsules sealed with the
// longer label would no longer open.
constexpr std::string_view kInfoLabel{"quillvane-mesh-onion-v1\0", 24};

std::string_view as_text(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Checks before it writes, so a refused string leaves `out` as it was. An empty string is refused
// here because the readers refuse a zero length too. The callers keep `limit` within what the
// length prefix can hold.
std::expected<void, OnionError> put_str(std::vector<uint8_t>& out, std::string_view s, size_t limit, bool wide) {
  if (s.empty() || s.size() > limit) return std::unexpected(kErrStringTooLong);
  if (wide) put_u16_be(out, static_cast<uint16_t>(s.size()));
  else out.push_back(static_cast<uint8_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
  return {};
}

// 64 characters is the hex form of a 32-byte key, the form decode_peer_public_key reads.
bool peer_complete(const OnionPeer& p) { return p.port != 0 && p.node_public_key.size() == 64; }

}  // namespace

// The name is appended byte for byte, without folding case. Sealer and opener must therefore use
// the same spelling, or they derive different keys and the capsule fails to authenticate.
std::vector<uint8_t> onion_hpke_info(std::string_view name) {
  std::vector<uint8_t> info(kInfoLabel.begin(), kInfoLabel.end());
  info.insert(info.end(), name.begin(), name.end());
  return info;
}

CapsuleId random_capsule_id(MeshRandom& rng) {
  CapsuleId id;
  rng.fill(id);
  return id;
}

bool has_nul_byte(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Both halves are views into `target`, so they must not outlive it. Either may be empty: "exit:"
// gives "exit" and "". The port half isn't checked to be a number.
std::optional<std::pair<std::string_view, std::string_view>> split_host_port(std::string_view target) {
  const size_t colon = target.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return std::pair{target.substr(0, colon), target.substr(colon + 1)};
}

// Surrounding whitespace is tolerated, but exactly 64 hex digits must remain. Each pair makes one
// byte, high digit first: "a3" gives 10 << 4 | 3 = 163.
std::optional<std::array<uint8_t, 32>> decode_peer_public_key(std::string_view hex) {
  hex = trim_whitespace(hex);
  if (hex.size() != 64) return std::nullopt;
  std::array<uint8_t, 32> key{};
  for (size_t i = 0; i < 32; ++i) {
    const int hi = hex_digit_value(hex[2 * i]);
    const int lo = hex_digit_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    key[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return key;
}

// --- writing ---

std::expected<void, OnionError> put_str8(std::vector<uint8_t>& out, std::string_view s, size_t limit) {
  // The cap keeps the one-byte length from wrapping. With a limit of 300, a 260-byte string would
  // otherwise be announced as 4 bytes, and the reader would take the rest for the next fields.
  return put_str(out, s, std::min<size_t>(limit, 255), false);
}

std::expected<void, OnionError> put_str16(std::vector<uint8_t>& out, std::string_view s, size_t limit) {
  return put_str(out, s, std::min<size_t>(limit, 65535), true);
}

std::expected<void, OnionError> write_u16_len_field(std::vector<uint8_t>& out, std::span<const uint8_t> b) {
  // An empty field is an error rather than a zero length, matching read_u16_len_field.
  if (b.empty() || b.size() > kCapsuleMax) return std::unexpected(kErrFieldTooLong);
  put_u16_be(out, static_cast<uint16_t>(b.size()));
  out.insert(out.end(), b.begin(), b.end());
  return {};
}

void put_u16_be(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

void put_u64_be(std::vector<uint8_t>& out, uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}

// The field order is the wire format and must match read_onion_peer. No string may be empty, the
// node secret included. At the limits a peer takes 65 + 257 + 2 + 257 + 129 + 65 = 775 bytes. A
// failure part way leaves the earlier fields in `out`, so the caller has to discard the buffer.
std::expected<void, OnionError> write_onion_peer(std::vector<uint8_t>& out, const OnionPeer& p) {
  if (auto r = put_str8(out, p.name, 64); !r) return r;
  if (auto r = put_str16(out, p.host, 255); !r) return r;
  put_u16_be(out, p.port);
  if (auto r = put_str16(out, p.server_name, 255); !r) return r;
  if (auto r = put_str8(out, p.node_secret, 128); !r) return r;
  return put_str8(out, p.node_public_key, 64);
}

// A fixed head of 29 bytes comes first: four single bytes, 8 of expiry, 16 of capsule id and the
// action's kind. In version 2, an exit without fallback and with a 15-byte target adds 2 + 15 + 1
// + 1, for 48 bytes in total. Only field lengths are checked here; the hop and failover rules are
// checked by seal_onion_capsule before it calls this.
std::expected<std::vector<uint8_t>, OnionError> encode_onion_instruction(const OnionInstruction& ins) {
  std::vector<uint8_t> out;
  out.reserve(512);
  out.push_back(ins.version);
  out.push_back(ins.privacy_mode);
  out.push_back(ins.transport);
  out.push_back(ins.hop_budget);
  put_u64_be(out, ins.expiry);
  out.insert(out.end(), ins.capsule_id.begin(), ins.capsule_id.end());
  if (const auto* f = std::get_if<OnionForward>(&ins.action)) {
    out.push_back(kInstructionForward);
    if (auto r = write_onion_peer(out, f->next); !r) return std::unexpected(r.error());
    if (auto r = write_u16_len_field(out, f->capsule); !r) return std::unexpected(r.error());
    return out;
  }
  const auto& e = std::get<OnionExit>(ins.action);
  out.push_back(kInstructionExit);
  if (auto r = put_str16(out, e.target, kTargetMax); !r) return std::unexpected(r.error());
  // Version 1 ends with the target. Its decoder branch reads nothing further, so a budget or flag
  // byte written here would be refused as trailing data.
  if (ins.version == 1) return out;
  out.push_back(e.failover_budget);
  out.push_back(e.fallback ? 1 : 0);
  if (e.fallback) {
    if (auto r = write_onion_peer(out, e.fallback->peer); !r) return std::unexpected(r.error());
    if (auto r = write_u16_len_field(out, e.fallback->capsule); !r) return std::unexpected(r.error());
  }
  return out;
}

// --- reading ---

std::expected<std::span<const uint8_t>, OnionError> take_onion_bytes(OnionCursor& c, size_t n) {
  // A short read fails without moving the cursor. On success the span points into the cursor's
  // buffer, so it is valid only while that buffer lives and stays unchanged.
  if (c.left() < n) return std::unexpected(kErrTruncated);
  auto s = c.data.subspan(c.pos, n);
  c.pos += n;
  return s;
}

std::expected<std::string, OnionError> read_onion_string(OnionCursor& c, size_t len, size_t limit) {
  // The length is checked against the limit before any bytes are taken, so an oversized
  // announcement is reported as a bad length even when the input is also too short.
  if (len == 0 || len > limit) return std::unexpected(kErrStringLength);
  auto b = take_onion_bytes(c, len);
  if (!b) return std::unexpected(b.error());
  if (!directory::wire::is_utf8(*b)) return std::unexpected(kErrStringUtf8);
  return std::string(as_text(*b));
}

std::expected<std::string, OnionError> read_str8(OnionCursor& c, size_t limit) {
  auto l = take_onion_bytes(c, 1);
  if (!l) return std::unexpected(l.error());
  return read_onion_string(c, (*l)[0], limit);
}

std::expected<std::string, OnionError> read_str16(OnionCursor& c, size_t limit) {
  auto l = take_onion_bytes(c, 2);
  if (!l) return std::unexpected(l.error());
  // Big-endian, as put_u16_be writes it: bytes 1 and 44 give 1 << 8 | 44 = 300, which a limit of
  // 255 then refuses.
  return read_onion_string(c, size_t{(*l)[0]} << 8 | (*l)[1], limit);
}

std::expected<Capsule, OnionError> read_u16_len_field(OnionCursor& c) {
  auto l = take_onion_bytes(c, 2);
  if (!l) return std::unexpected(l.error());
  const size_t len = size_t{(*l)[0]} << 8 | (*l)[1];
  if (len == 0 || len > kCapsuleMax) return std::unexpected(kErrFieldLength);
  auto b = take_onion_bytes(c, len);
  if (!b) return std::unexpected(b.error());
  return Capsule(b->begin(), b->end());
}

// Reads the fields in write_onion_peer's order. It accepts port 0 and a key shorter than 64
// characters; decode_onion_instruction refuses those through peer_complete.
std::expected<OnionPeer, OnionError> read_onion_peer(OnionCursor& c) {
  OnionPeer p;
  auto name = read_str8(c, 64);
  if (!name) return std::unexpected(name.error());
  auto host = read_str16(c, 255);
  if (!host) return std::unexpected(host.error());
  auto port = take_onion_bytes(c, 2);
  if (!port) return std::unexpected(port.error());
  auto sni = read_str16(c, 255);
  if (!sni) return std::unexpected(sni.error());
  auto secret = read_str8(c, 128);
  if (!secret) return std::unexpected(secret.error());
  auto key = read_str8(c, 64);
  if (!key) return std::unexpected(key.error());
  p.name = std::move(*name);
  p.host = std::move(*host);
  p.port = static_cast<uint16_t>((*port)[0] << 8 | (*port)[1]);
  p.server_name = std::move(*sni);
  p.node_secret = std::move(*secret);
  p.node_public_key = std::move(*key);
  return p;
}

// Accepts one exact layout: an unknown version, mode, transport, action or flag value is an error,
// and so is a leftover byte. The result owns copies of its strings and capsules, which lets
// open_onion_capsule wipe the plaintext afterwards.
std::expected<OnionInstruction, OnionError> decode_onion_instruction(std::span<const uint8_t> plaintext) {
  OnionCursor c{plaintext};
  OnionInstruction ins;
  auto head = take_onion_bytes(c, 4);
  if (!head) return std::unexpected(head.error());
  ins.version = (*head)[0];
  if (ins.version != 1 && ins.version != 2) return std::unexpected(kErrVersion);
  ins.privacy_mode = (*head)[1];
  if (ins.privacy_mode >= 2) return std::unexpected(kErrPrivacyMode);
  ins.transport = (*head)[2];
  if (ins.transport >= 2) return std::unexpected(kErrTransport);
  ins.hop_budget = (*head)[3];
  if (ins.hop_budget < 1 || ins.hop_budget > kMaxHops) return std::unexpected(kErrHopRange);
  // Taken in one piece, so a single length check covers bytes 0 to 7 (expiry), 8 to 23 (capsule
  // id) and 24 (the action's kind).
  auto rest = take_onion_bytes(c, 8 + 16 + 1);
  if (!rest) return std::unexpected(rest.error());
  // Most significant byte first, the reverse of put_u64_be.
  for (size_t i = 0; i < 8; ++i) ins.expiry = ins.expiry << 8 | (*rest)[i];
  std::copy_n(rest->begin() + 8, 16, ins.capsule_id.begin());
  const uint8_t kind = (*rest)[24];
  if (kind == kInstructionForward) {
    auto next = read_onion_peer(c);
    if (!next) return std::unexpected(next.error());
    auto inner = read_u16_len_field(c);
    if (!inner) return std::unexpected(inner.error());
    // The inner capsule can't be opened here, as it is sealed to the next peer, so only its size
    // is checked. One below kCapsuleMin would be refused by that peer's open_onion_capsule anyway.
    if (!peer_complete(*next) || inner->size() < kCapsuleMin) return std::unexpected(kErrForwardIncomplete);
    ins.action = OnionForward{std::move(*next), std::move(*inner)};
  } else if (kind == kInstructionExit) {
    OnionExit e;
    auto target = read_str16(c, kTargetMax);
    if (!target) return std::unexpected(target.error());
    if (has_nul_byte(*target)) return std::unexpected(kErrExitTarget);
    e.target = std::move(*target);
    if (ins.version == 2) {
      auto budget = take_onion_bytes(c, 1);
      if (!budget) return std::unexpected(budget.error());
      e.failover_budget = (*budget)[0];
      if (e.failover_budget > kMaxFailoverBudget) return std::unexpected(kErrFailoverBudgetInvalid);
      auto flag = take_onion_bytes(c, 1);
      if (!flag) return std::unexpected(flag.error());
      if ((*flag)[0] > 1) return std::unexpected(kErrFallbackFlag);
      if ((*flag)[0] == 1) {
        auto peer = read_onion_peer(c);
        if (!peer) return std::unexpected(peer.error());
        auto capsule = read_u16_len_field(c);
        if (!capsule) return std::unexpected(capsule.error());
        if (!peer_complete(*peer)) return std::unexpected(kErrFallbackIncomplete);
        e.fallback = OnionFallback{std::move(*peer), std::move(*capsule)};
      }
      // A fallback and a non-zero budget come together or not at all. A budget of 1 without a
      // fallback is refused, and so is a fallback with budget 0.
      if (e.fallback.has_value() != (e.failover_budget != 0)) return std::unexpected(kErrFailoverInconsistent);
    }
    ins.action = std::move(e);
  } else {
    return std::unexpected(kErrUnknownInstruction);
  }
  // Bytes after the last field are refused, so no unparsed data passes unnoticed.
  if (c.left() != 0) return std::unexpected(kErrTrailing);
  const bool forward = kind == kInstructionForward;
  // The budget counts this node: an exit is the last hop and must say 1, while a forward needs at
  // least 2 to leave one for the next node.
  if ((forward && ins.hop_budget < 2) || (!forward && ins.hop_budget != 1)) return std::unexpected(kErrHopBudgetMismatch);
  return ins;
}

// --- sealing and opening ---

std::expected<Capsule, OnionError> seal_onion_plaintext(const MeshPeer& recipient, std::span<const uint8_t> plaintext,
                                                        MeshRandom& rng) {
  const auto key = decode_peer_public_key(recipient.node_public_key);
  if (!key) return std::unexpected(kErrRecipientKey);
  crypto::SecretArray<32> ikm;
  // HPKE derives the sender's one-time key pair from these bytes, so they must be fresh for each
  // capsule. Repeating them for the same recipient and info would repeat the encryption key and
  // nonce.
  rng.fill(ikm.mut());
  const auto info = onion_hpke_info(recipient.name);
  auto sender = crypto::hpke_setup_base_sender_with(*key, info, ikm.view());
  if (!sender) return std::unexpected(kErrSealInit);
  auto ct = sender->context.seal({}, plaintext);
  if (!ct) return std::unexpected(kErrSealEncrypt);
  Capsule out;
  out.reserve(kEncLen + ct->size());
  // The encapsulated key goes first because open_onion_capsule takes the leading kEncLen bytes as
  // the key and the rest as ciphertext.
  out.insert(out.end(), sender->enc.begin(), sender->enc.end());
  out.insert(out.end(), ct->begin(), ct->end());
  // Measured on the finished capsule, since the encapsulated key and the authentication tag add to
  // the plaintext's size.
  if (out.size() > kCapsuleMax) return std::unexpected(kErrCapsuleTooLong);
  return out;
}

// Applies the sender's side of the rules that decode_onion_instruction enforces on hops, budget
// and fallback, so a mismatch shows up here and not at a remote node. For a route of three nodes,
// call it for the exit with budget 1, then wrap the result with budgets 2 and 3.
std::expected<Capsule, OnionError> seal_onion_capsule(const MeshPeer& recipient, uint8_t privacy_mode, uint8_t transport,
                                                      uint8_t hop_budget, uint64_t expiry, const CapsuleId& capsule_id,
                                                      OnionAction instruction, MeshRandom& rng) {
  // Owns the instruction: whatever happens, the nested capsule goes with it.
  OnionInstruction ins{kOnionVersion, privacy_mode, transport, hop_budget, expiry, capsule_id, std::move(instruction)};
  // Tested before encoding, so no plaintext is built for a recipient that can't be sealed to.
  // seal_onion_plaintext decodes the key again for its own use.
  if (!decode_peer_public_key(recipient.node_public_key)) return std::unexpected(kErrRecipientKey);
  if (std::holds_alternative<OnionForward>(ins.action)) {
    if (hop_budget < 2 || hop_budget > kMaxHops) return std::unexpected(kErrHopBudgetMismatch);
  } else {
    const auto& e = std::get<OnionExit>(ins.action);
    const bool budget_ok = e.fallback ? (e.failover_budget >= 1 && e.failover_budget <= kMaxFailoverBudget)
                                      : e.failover_budget == 0;
    if (hop_budget != 1 || !budget_ok) return std::unexpected(kErrHopBudgetMismatch);
    if (e.target.empty() || e.target.size() > kTargetMax || has_nul_byte(e.target))
      return std::unexpected(kErrTargetInvalid);
    if (e.failover_budget > kMaxFailoverBudget || (e.failover_budget != 0) != e.fallback.has_value())
      return std::unexpected(kErrFailoverBudgetInvalid);
  }
  auto plaintext = encode_onion_instruction(ins);
  if (!plaintext) return std::unexpected(plaintext.error());
  if (plaintext->size() > kPlaintextMax) return std::unexpected(kErrPlaintextTooLong);
  auto capsule = seal_onion_plaintext(recipient, *plaintext, rng);
  // The encoding may hold the next or fallback peer's node secret. The wipe comes before the
  // result is looked at, so it also happens when sealing failed.
  crypto::secure_zero(plaintext->data(), plaintext->size());
  return capsule;
}

// `own_name` must be the name the sender had for this node, byte for byte. With a different name
// or a different key the failure appears only at decryption, as kErrAuth, so that error alone
// doesn't tell which of them was wrong or whether the capsule was altered.
std::expected<OnionInstruction, OnionError> open_onion_capsule(std::span<const uint8_t> capsule,
                                                               const crypto::SecretArray<32>& own_secret,
                                                               std::string_view own_name) {
  if (capsule.size() < kCapsuleMin || capsule.size() > kCapsuleMax) return std::unexpected(kErrCapsuleSize);
  OnionCursor c{capsule};
  auto enc = take_onion_bytes(c, kEncLen);
  if (!enc) return std::unexpected(kErrEnc);
  const auto info = onion_hpke_info(own_name);
  auto ctx = crypto::hpke_setup_base_recipient(*enc, own_secret, info);
  if (!ctx) return std::unexpected(kErrOpenInit);
  auto plaintext = ctx->open({}, capsule.subspan(kEncLen));
  if (!plaintext) return std::unexpected(kErrAuth);
  auto ins = decode_onion_instruction(*plaintext);
  // Runs after a failed decode too. `ins` holds its own copies, so clearing the buffer doesn't
  // affect it.
  crypto::secure_zero(plaintext->data(), plaintext->size());
  return ins;
}

}  // namespace qv::mesh
