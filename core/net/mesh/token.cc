/*
 * Checks signed admission tokens and builds them. A check runs in a fixed order: length and dot
 * layout, base64url decoding, the Ed25519 signature, the JSON claims, then the rules on user, role
 * and time; the first failure ends it with false. Here the JSON is parsed after the signature
 * holds, so the parser sees bytes the key holder signed. A SAX handler builds the JSON tree, and
 * both payload layouts end in one routine that checks types and fills Claims. Signing produces the
 * same text layout but applies none of the claim rules.
 */
#include "core/net/mesh/token.h"

#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "base/clock.h"
#include "core/crypto/primitives.h"
#include "core/net/mesh/base64url.h"

namespace qv::mesh {
namespace {

using json = nlohmann::json;

// Builds a DOM like json::parse, but refuses a key repeated in one object
// (the DOM parser would silently keep the last one).
class StrictDom : public nlohmann::json_sax<json> {
 public:
  json root;

  bool null() override { return add(nullptr); }
  bool boolean(bool v) override { return add(v); }
  bool number_integer(number_integer_t v) override { return add(v); }
  bool number_unsigned(number_unsigned_t v) override { return add(v); }
  bool number_float(number_float_t v, const string_t&) override { return add(v); }
  bool string(string_t& v) override { return add(v); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(json::object()); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(json::array()); }
  bool end_array() override { return close(); }
  // Looks the key up among those of the innermost open object, so the same name in a nested object
  // is no duplicate. Returning false stops the parse.
  bool key(string_t& k) override {
    if (!keys_.back().insert(k).second) return false;
    pending_key_ = k;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // Stores the value as the root, at the end of the open array or under the pending key, and
  // returns its address. That address stays good while the value is open, because its parent gains
  // no further element until it closes; a push_back that moves siblings moves closed ones.
  json* place(json v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    json& slot = parent[pending_key_];
    slot = std::move(v);
    return &slot;
  }
  bool add(json v) {
    place(std::move(v));
    return true;
  }
  // Arrays get a key set too, though it stays empty, so close() can pop both stacks without
  // knowing which kind ended.
  bool open(json v) {
    stack_.push_back(place(std::move(v)));
    keys_.emplace_back();
    return true;
  }
  bool close() {
    stack_.pop_back();
    keys_.pop_back();
    return true;
  }
  // Open containers, outermost first, as pointers into root; root must not be moved while parsing
  // runs.
  std::vector<json*> stack_;
  std::vector<std::set<std::string>> keys_;
  std::string pending_key_;
};

std::optional<json> parse_strict(std::string_view text) {
  StrictDom dom;
  try {
    if (!json::sax_parse(text.begin(), text.end(), &dom, json::input_format_t::json, /*strict=*/true)) {
      return std::nullopt;
    }
  } catch (const json::exception&) {
    return std::nullopt;
  }
  // A member is not moved implicitly on return, so without std::move the whole tree would be
  // copied.
  return std::move(dom.root);
}

std::optional<MeshRole> role_from_name(const std::string& s) {
  if (s == "client") return MeshRole::Client;
  if (s == "relay") return MeshRole::Relay;
  if (s == "bridge") return MeshRole::Bridge;
  if (s == "exit") return MeshRole::Exit;
  return std::nullopt;
}

std::optional<MeshRole> read_role(const json& v) {
  if (v.is_string()) return role_from_name(v.get_ref<const std::string&>());
  // A unit variant may also be spelt as a one-key object: {"bridge": null}.
  if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) return role_from_name(v.begin().key());
  return std::nullopt;
}

std::optional<uint64_t> read_u64(const json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  // The parser reports a number without a minus sign as unsigned. The sign test turns -1 away
  // here, where the cast would wrap it to a huge time.
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  return std::nullopt;
}

// Null succeeds and leaves no user, the same result as a missing key; false means a wrong type.
bool read_user_id(const json& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

bool read_nonce(const json& v, std::array<uint8_t, 16>& out) {
  if (!v.is_array() || v.size() != 16) return false;
  for (size_t i = 0; i < 16; ++i) {
    auto b = read_u64(v[i]);
    // Tested before narrowing, since 256 would otherwise become 0. On failure out may be partly
    // filled, and the caller drops it.
    if (!b || *b > 255) return false;
    out[i] = static_cast<uint8_t>(*b);
  }
  return true;
}

// A null pointer stands for a missing field, which is accepted for user_id alone.
std::optional<Claims> claims_from_values(const json* user_id, const json* role, const json* issued,
                                         const json* expires, const json* nonce, const json* blind) {
  if (!role || !issued || !expires || !nonce || !blind) return std::nullopt;
  Claims c;
  if (user_id && !read_user_id(*user_id, c.user_id)) return std::nullopt;
  auto r = read_role(*role);
  auto i = read_u64(*issued);
  auto e = read_u64(*expires);
  if (!r || !i || !e || !read_nonce(*nonce, c.nonce) || !blind->is_boolean()) return std::nullopt;
  c.role = *r;
  c.issued_at_ms = *i;
  c.expires_at_ms = *e;
  c.blind = blind->get<bool>();
  return c;
}

}  // namespace

std::optional<Claims> parse_claims(std::string_view text) {
  auto doc = parse_strict(text);
  if (!doc) return std::nullopt;
  if (doc->is_array()) {
    // Position gives the meaning here, so a token without a user must still carry null in the
    // first place.
    if (doc->size() != 6) return std::nullopt;
    const json& a = *doc;
    return claims_from_values(&a[0], &a[1], &a[2], &a[3], &a[4], &a[5]);
  }
  if (!doc->is_object()) return std::nullopt;
  auto field = [&](const char* name) -> const json* {
    auto it = doc->find(name);
    return it == doc->end() ? nullptr : &*it;
  };
  return claims_from_values(field("user_id"), field("role"), field("issued_at_ms"), field("expires_at_ms"),
                            field("nonce"), field("blind"));
}

bool verify_bridge_token(std::string_view token, std::span<const uint8_t, 32> trusted_key) {
  return verify_bridge_token_at(token, trusted_key, wall_clock_now());
}

bool verify_bridge_token_at(std::string_view token, std::span<const uint8_t, 32> trusted_key,
                            std::optional<WallMs> now) {
  if (token.size() > kMaxTokenLen) return false;
  const size_t dot1 = token.find('.');
  if (dot1 == std::string_view::npos || token.substr(0, dot1) != "v1") return false;
  const size_t dot2 = token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos) return false;
  if (token.find('.', dot2 + 1) != std::string_view::npos) return false;
  // For "v1.AB.CD" the dots are at 2 and 5, so the payload starts at 3 and is 5 - 2 - 1 = 2
  // characters long.
  auto payload = base64url_decode(token.substr(dot1 + 1, dot2 - dot1 - 1));
  auto signature = base64url_decode(token.substr(dot2 + 1));
  if (!payload || !signature || signature->size() != 64) return false;
  // Strict verification: also refuses keys and R points of small order.
  if (!crypto::ed25519_verify(trusted_key, *payload, *signature)) return false;

  auto claims = parse_claims(
      std::string_view(reinterpret_cast<const char*>(payload->data()), payload->size()));
  if (!claims) return false;
  // A user id that is present must not be empty, even in a blind token; without one the token must
  // be blind.
  if (claims->user_id ? claims->user_id->empty() : !claims->blind) return false;
  if (claims->issued_at_ms >= claims->expires_at_ms) return false;
  if (claims->role != MeshRole::Bridge) return false;
  if (!now) return false;
  // Both ends count as valid, so a token still passes in the very millisecond it expires.
  return claims->issued_at_ms <= now->ms() && now->ms() <= claims->expires_at_ms;
}

std::string sign_token(std::string_view payload, std::span<const uint8_t, 32> seed) {
  std::array<uint8_t, 32> seed_arr;
  std::copy(seed.begin(), seed.end(), seed_arr.begin());
  auto kp = crypto::ed25519_from_seed(seed_arr);
  // Wipes the local copy of the seed; signing below reads the one in the key pair.
  crypto::secure_zero(seed_arr.data(), seed_arr.size());
  const auto bytes = crypto::as_bytes(payload);
  auto sig = crypto::ed25519_sign(kp.seed, bytes);
  return "v1." + base64url_encode(bytes) + "." + base64url_encode(sig);
}

}  // namespace qv::mesh
