/*
 * Checks the onion capsule format from both ends: capsules are sealed to a peer's public key,
 * opened with a secret and a node name, and the contents or the exact error compared. There are
 * two ways to make one. The normal sealer takes a typed action and refuses inconsistent ones,
 * while the raw sealer encrypts the bytes it is given, so that a broken plaintext can reach the
 * reader's own checks. The tests that break plaintexts compute offsets into the encoded layout by
 * hand, and these must follow any change of the format.
 */
#include "core/net/mesh/onion.h"

#include <functional>

#include <gtest/gtest.h>

#include "base/testing/hex.h"
#include "core/net/mesh/test_peers.h"

namespace qv::mesh {
namespace {

using qv::testing::from_hex;
using qv::testing::to_hex;
using testing::keyed_peer;

const CapsuleId kId{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// A failed seal is recorded as a test failure and yields an empty capsule, so the caller carries
// on but cannot open it. The default hop budget is the 1 an exit needs; a caller that passes a
// fallback must also pass a failover budget above 0.
Capsule seal_exit(const MeshPeer& to, std::string target, uint8_t budget = 0,
                  std::optional<OnionFallback> fb = std::nullopt, uint8_t hops = 1) {
  auto c = seal_onion_capsule(to, 0, 0, hops, 1000, kId, OnionExit{std::move(target), budget, std::move(fb)});
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error());
  return c.value_or(Capsule{});
}

TEST(OnionCapsule, NestedRouteOpensLayerByLayer) {
  auto a = keyed_peer("relay-a");
  auto b = keyed_peer("exit-b");
  auto c = keyed_peer("spare-c");
  // Layers are built from the inside out, because each embeds the finished capsule of the next:
  // spare, exit, relay. The hop budget is 2 at the relay and 1 at the exit, and the exit's
  // failover budget of 1 stands for its one spare.
  Capsule spare = seal_exit(c.peer, "example.com:443");
  auto exit = seal_onion_capsule(b.peer, 1, 1, 1, 1234, kId,
                                 OnionExit{"example.com:443", 1, OnionFallback{c.peer, spare}});
  ASSERT_TRUE(exit);
  auto outer = seal_onion_capsule(a.peer, 1, 1, 2, 1234, kId, OnionForward{b.peer, *exit});
  ASSERT_TRUE(outer);

  auto first = open_onion_capsule(*outer, a.secret, "relay-a");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->privacy_mode, 1);
  EXPECT_EQ(first->transport, 1);
  EXPECT_EQ(first->hop_budget, 2);
  EXPECT_EQ(first->expiry, 1234u);
  EXPECT_EQ(first->capsule_id, kId);
  const auto& fwd = std::get<OnionForward>(first->action);
  EXPECT_EQ(fwd.next, b.peer);

  auto second = open_onion_capsule(fwd.capsule, b.secret, "exit-b");
  ASSERT_TRUE(second) << second.error();
  const auto& ex = std::get<OnionExit>(second->action);
  EXPECT_EQ(ex.target, "example.com:443");
  EXPECT_EQ(ex.failover_budget, 1);
  ASSERT_TRUE(ex.fallback);
  EXPECT_EQ(ex.fallback->peer, c.peer);
  auto third = open_onion_capsule(ex.fallback->capsule, c.secret, "spare-c");
  ASSERT_TRUE(third) << third.error();
  EXPECT_FALSE(std::get<OnionExit>(third->action).fallback);
  // A relay cannot open a capsule meant for the next hop.
  EXPECT_EQ(open_onion_capsule(fwd.capsule, a.secret, "exit-b").error(), kErrAuth);
}

// Fills the first 32 bytes asked for with fixed bytes (an ephemeral key seed).
class FixedRandom : public MeshRandom {
 public:
  explicit FixedRandom(std::vector<uint8_t> b) : bytes_(std::move(b)) {}
  void fill(std::span<uint8_t> out) override {
    // The position is kept between calls, so a byte is handed out once; requests past the end get
    // zeros.
    for (auto& x : out) x = pos_ < bytes_.size() ? bytes_[pos_++] : 0;
  }

 private:
  std::vector<uint8_t> bytes_;
  size_t pos_ = 0;
};

TEST(OnionCapsule, HpkeVectorEncAndRecipientKey) {
  // RFC 9180 A.2.1: ikmE with pkRm gives enc; skRm opens the capsule.
  MeshPeer r{"vector-node", "h", "s", "x", "4310ee97d88cc1f088a5576c77ab0cf5c3ac797f3d95139c6c84b5429c59662a", 1};
  // The fixed seed makes the ephemeral key repeatable, and with it the first 32 bytes of the
  // capsule. The plaintext is this format's own, so only enc is compared with the vector; opening
  // with the matching secret covers the rest.
  FixedRandom rng(from_hex("909a9b35d3dc4713a5e72a4da274b55d3d3821a37e5d099e74a647db583a904b"));
  auto cap = seal_onion_capsule(r, 0, 0, 1, 99, kId, OnionExit{"10.0.0.1:80", 0, std::nullopt}, rng);
  ASSERT_TRUE(cap);
  EXPECT_EQ(to_hex(std::span(cap->data(), 32)), "1afa08d3dec047a643885163f1180476fa7ddb54c6a8029ea33f95796bf2ac4a");
  crypto::SecretArray<32> sk(
      from_hex("8057991eef8f1f1af18f4a9491d16a1ce333f695d4db8e38da75975c4478e0fb"));
  auto ins = open_onion_capsule(*cap, sk, "vector-node");
  ASSERT_TRUE(ins) << ins.error();
  EXPECT_EQ(std::get<OnionExit>(ins->action).target, "10.0.0.1:80");
}

TEST(OnionCapsule, SizeBoundaries) {
  auto r = keyed_peer("bound");
  auto next = keyed_peer("next").peer;
  std::vector<uint8_t> peer_bytes;
  ASSERT_TRUE(write_onion_peer(peer_bytes, next));
  // A forward's plaintext is 29 bytes up to the peer, the encoded peer, a 2-byte length and the
  // inner capsule, so this fills it to exactly kPlaintextMax. Sealing adds 48 bytes, 32 for enc
  // and 16 for the tag, which brings the result to kCapsuleMax.
  const size_t inner = kPlaintextMax - 29 - peer_bytes.size() - 2;
  // The inner capsule is mere filler: the relay's reader does not try to open it, so its content
  // does not matter here.
  auto exact = seal_onion_capsule(r.peer, 0, 0, 2, 1, kId, OnionForward{next, Capsule(inner, 7)});
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(exact->size(), kCapsuleMax);
  EXPECT_TRUE(open_onion_capsule(*exact, r.secret, "bound"));
  auto over = seal_onion_capsule(r.peer, 0, 0, 2, 1, kId, OnionForward{next, Capsule(inner + 1, 7)});
  EXPECT_EQ(over.error(), kErrPlaintextTooLong);

  // 48 bytes would be enc and tag around no plaintext at all, one byte short of the smallest
  // capsule accepted.
  EXPECT_EQ(open_onion_capsule(Capsule(48, 1), r.secret, "bound").error(), kErrCapsuleSize);
  EXPECT_EQ(open_onion_capsule(Capsule(kCapsuleMax + 1, 1), r.secret, "bound").error(), kErrCapsuleSize);
  const std::vector<uint8_t> one{2};
  // One byte of plaintext gives 49 bytes, which pass the size check and decrypt. The 2 is a valid
  // version, and then the header runs out.
  auto tiny = seal_onion_plaintext(r.peer, one);
  ASSERT_TRUE(tiny);
  EXPECT_EQ(tiny->size(), 49u);
  EXPECT_EQ(open_onion_capsule(*tiny, r.secret, "bound").error(), kErrTruncated);
}

TEST(OnionCapsule, RecipientKeyForms) {
  auto r = keyed_peer("keys");
  const std::string hex = r.peer.node_public_key;
  // Blanks around the key are tolerated, but what remains must be 64 hex digits: 62, 63 or 66
  // characters, a "g" or an empty key are refused.
  struct Case {
    std::string key;
    bool ok;
  } cases[] = {
      {"  " + hex + "\t\n", true},
      {hex.substr(0, 62), false},
      {hex + "ab", false},
      {hex.substr(0, 63), false},
      {hex.substr(0, 63) + "g", false},
      {"", false},
  };
  for (const auto& c : cases) {
    MeshPeer p = r.peer;
    p.node_public_key = c.key;
    auto cap = seal_onion_capsule(p, 0, 0, 1, 1, kId, OnionExit{"a:1", 0, std::nullopt});
    if (c.ok) {
      ASSERT_TRUE(cap) << c.key;
      EXPECT_TRUE(open_onion_capsule(*cap, r.secret, "keys"));
    } else {
      EXPECT_EQ(cap.error(), kErrRecipientKey) << c.key;
    }
  }
}

TEST(OnionCapsule, ShortPeerKeyIsWrittenButRefusedByReaders) {
  auto r = keyed_peer("short");
  MeshPeer next = keyed_peer("n2").peer;
  // 62 digits make 31 bytes. Sealing only carries this key as text and encrypts to r's key
  // instead, so the writer lets it through. The reader is the one to refuse it, with separate
  // errors for a forward and a fallback.
  next.node_public_key = next.node_public_key.substr(0, 62);
  auto inner = seal_exit(r.peer, "x:1");
  auto fwd = seal_onion_capsule(r.peer, 0, 0, 2, 1, kId, OnionForward{next, inner});
  ASSERT_TRUE(fwd);
  EXPECT_EQ(open_onion_capsule(*fwd, r.secret, "short").error(), kErrForwardIncomplete);
  auto ex = seal_onion_capsule(r.peer, 0, 0, 1, 1, kId, OnionExit{"x:1", 1, OnionFallback{next, inner}});
  ASSERT_TRUE(ex);
  EXPECT_EQ(open_onion_capsule(*ex, r.secret, "short").error(), kErrFallbackIncomplete);
}

TEST(OnionCapsule, SealingRefusals) {
  auto r = keyed_peer("seal");
  auto inner = seal_exit(r.peer, "x:1");
  auto fb = OnionFallback{keyed_peer("fb").peer, inner};
  MeshPeer long_name = fb.peer;
  long_name.name = std::string(65, 'n');
  // An exit needs hops 1 and a forward more than 1, and an exit's budget is above 0 exactly when
  // it has a fallback. Hops 9 counts as a mismatch when sealing, whereas the reader reports it as
  // out of range.
  struct Case {
    const char* what;
    uint8_t hops;
    OnionAction action;
    OnionError error;
  } cases[] = {
      {"target of 2049", 1, OnionExit{std::string(2049, 't'), 0, std::nullopt}, kErrTargetInvalid},
      {"empty target", 1, OnionExit{"", 0, std::nullopt}, kErrTargetInvalid},
      {"target with zero byte", 1, OnionExit{std::string("a\0b:1", 5), 0, std::nullopt}, kErrTargetInvalid},
      {"budget without fallback", 1, OnionExit{"x:1", 3, std::nullopt}, kErrHopBudgetMismatch},
      {"fallback without budget", 1, OnionExit{"x:1", 0, fb}, kErrHopBudgetMismatch},
      {"budget 8", 1, OnionExit{"x:1", 8, fb}, kErrHopBudgetMismatch},
      {"exit with hops 2", 2, OnionExit{"x:1", 0, std::nullopt}, kErrHopBudgetMismatch},
      {"forward with hops 1", 1, OnionForward{fb.peer, inner}, kErrHopBudgetMismatch},
      {"forward with hops 9", 9, OnionForward{fb.peer, inner}, kErrHopBudgetMismatch},
      {"name of 65", 2, OnionForward{long_name, inner}, kErrStringTooLong},
      {"empty inner capsule", 2, OnionForward{fb.peer, {}}, kErrFieldTooLong},
      {"inner over 12288", 2, OnionForward{fb.peer, Capsule(kCapsuleMax + 1, 1)}, kErrFieldTooLong},
  };
  for (auto& c : cases) {
    // The action is moved out of the table, so a row can be sealed only once.
    auto cap = seal_onion_capsule(r.peer, 0, 0, c.hops, 1, kId, std::move(c.action));
    ASSERT_FALSE(cap) << c.what;
    EXPECT_EQ(cap.error(), c.error) << c.what;
  }
  // The longest target allowed, one byte shorter than the first refused row.
  EXPECT_TRUE(seal_onion_capsule(r.peer, 0, 0, 1, 1, kId, OnionExit{std::string(2048, 't'), 0, std::nullopt}));
}

// A valid plaintext to mutate: v2 Exit with a fallback, or a Forward.
std::vector<uint8_t> plain(const OnionAction& a, uint8_t hops, uint8_t version = 2) {
  OnionInstruction ins{version, 0, 0, hops, 5, kId, a};
  return encode_onion_instruction(ins).value();
}

TEST(OnionCapsule, EveryReaderErrorFromACraftedCapsule) {
  auto r = keyed_peer("reader");
  auto inner = seal_exit(r.peer, "x:1");
  const MeshPeer nx = keyed_peer("nx").peer;
  const OnionAction fwd = OnionForward{nx, inner};
  const OnionAction ex = OnionExit{"t:1", 1, OnionFallback{nx, inner}};
  const OnionAction bare = OnionExit{"t:1", 0, std::nullopt};
  // Version, privacy, transport and hop budget sit at bytes 0 to 3 and the instruction kind at 28,
  // so the body starts at 29.
  const size_t peer_at = 29;  // name length byte of the first peer
  std::vector<uint8_t> nx_bytes;
  ASSERT_TRUE(write_onion_peer(nx_bytes, nx));
  // A length byte and the name, two more bytes and the host come before the port. For "nx" that is
  // 29 + 1 + 2 + 2 = 34 plus the length of the host.
  const size_t port_at = peer_at + 1 + nx.name.size() + 2 + nx.host.size();
  // A peer ends with its key, one length byte and 64 hex digits, so the length byte lies 65 from
  // the end.
  const size_t key_len_at = peer_at + nx_bytes.size() - 65;
  // The inner capsule's length follows the peer as two bytes, high byte first: 0x30, 0x01 reads as
  // 12289, one over the limit.
  const size_t blob_at = peer_at + nx_bytes.size();
  // Comes to 34; the fallback flag is then at 35 and a fallback's peer starts at 36.
  const size_t exit_budget_at = 29 + 2 + 3;  // after the "t:1" target

  using Mut = std::function<void(std::vector<uint8_t>&)>;
  // A row starts from encodable bytes and usually spoils one field, so the error tells which check
  // caught it. "inner of 48" needs no change, since the encoder already lets that length through.
  // In the last row a version 1 exit ends after its target, so read as version 2 it lacks the
  // budget byte.
  struct Case {
    const char* what;
    std::vector<uint8_t> base;
    Mut mutate;
    OnionError error;
  } cases[] = {
      {"version 0", plain(bare, 1), [](auto& p) { p[0] = 0; }, kErrVersion},
      {"version 3", plain(bare, 1), [](auto& p) { p[0] = 3; }, kErrVersion},
      {"privacy 2", plain(bare, 1), [](auto& p) { p[1] = 2; }, kErrPrivacyMode},
      {"transport 2", plain(bare, 1), [](auto& p) { p[2] = 2; }, kErrTransport},
      {"hop budget 0", plain(bare, 1), [](auto& p) { p[3] = 0; }, kErrHopRange},
      {"hop budget 9", plain(fwd, 2), [](auto& p) { p[3] = 9; }, kErrHopRange},
      {"instruction 3", plain(bare, 1), [](auto& p) { p[28] = 3; }, kErrUnknownInstruction},
      {"cut in the header", plain(bare, 1), [](auto& p) { p.resize(20); }, kErrTruncated},
      {"cut in a peer", plain(fwd, 2), [&](auto& p) { p.resize(port_at + 1); }, kErrTruncated},
      {"empty name", plain(fwd, 2), [&](auto& p) { p[peer_at] = 0; }, kErrStringLength},
      {"key length 65", plain(fwd, 2), [&](auto& p) { p[key_len_at] = 65; }, kErrStringLength},
      {"name not UTF-8", plain(fwd, 2), [&](auto& p) { p[peer_at + 1] = 0xff; }, kErrStringUtf8},
      {"inner length 0", plain(fwd, 2), [&](auto& p) { p[blob_at] = 0; p[blob_at + 1] = 0; }, kErrFieldLength},
      {"inner length 12289", plain(fwd, 2), [&](auto& p) { p[blob_at] = 0x30; p[blob_at + 1] = 1; }, kErrFieldLength},
      {"forward port 0", plain(fwd, 2), [&](auto& p) { p[port_at] = 0; p[port_at + 1] = 0; }, kErrForwardIncomplete},
      {"inner of 48", plain(OnionForward{nx, Capsule(48, 1)}, 2), [](auto&) {}, kErrForwardIncomplete},
      {"target with zero byte", plain(bare, 1), [](auto& p) { p[31] = 0; }, kErrExitTarget},
      {"failover budget 8", plain(ex, 1), [&](auto& p) { p[exit_budget_at] = 8; }, kErrFailoverBudgetInvalid},
      {"fallback flag 2", plain(bare, 1), [&](auto& p) { p[exit_budget_at + 1] = 2; }, kErrFallbackFlag},
      {"fallback port 0", plain(ex, 1), [&](auto& p) {
         // The port's offset within a peer, applied to the fallback peer that starts two bytes
         // after the budget.
         const size_t at = exit_budget_at + 2 + (port_at - peer_at);
         p[at] = 0;
         p[at + 1] = 0;
       }, kErrFallbackIncomplete},
      {"budget 3 without fallback", plain(bare, 1), [&](auto& p) { p[exit_budget_at] = 3; }, kErrFailoverInconsistent},
      {"fallback with budget 0", plain(ex, 1), [&](auto& p) { p[exit_budget_at] = 0; }, kErrFailoverInconsistent},
      {"trailing byte", plain(bare, 1), [](auto& p) { p.push_back(0); }, kErrTrailing},
      {"forward with hops 1", plain(fwd, 2), [](auto& p) { p[3] = 1; }, kErrHopBudgetMismatch},
      {"exit with hops 2", plain(bare, 1), [](auto& p) { p[3] = 2; }, kErrHopBudgetMismatch},
      {"v1 layout read as v2", plain(bare, 1, 1), [](auto& p) { p[0] = 2; }, kErrTruncated},
  };
  for (auto& c : cases) {
    c.mutate(c.base);
    // The raw sealer leaves the content unchecked, so the spoiled bytes decrypt correctly and the
    // refusal must come from parsing.
    auto cap = seal_onion_plaintext(r.peer, c.base);
    ASSERT_TRUE(cap) << c.what;
    auto got = open_onion_capsule(*cap, r.secret, "reader");
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error(), c.error) << c.what;
  }

  // Decapsulation and authentication.
  auto good = seal_exit(r.peer, "x:1");
  Capsule zero_enc = good;
  std::fill_n(zero_enc.begin(), 32, 0);  // a low-order point
  // enc fills the first 32 bytes, so this fails while decryption is being set up, before the tag
  // is looked at, and gives another error than a changed tag does.
  EXPECT_EQ(open_onion_capsule(zero_enc, r.secret, "reader").error(), kErrOpenInit);
  Capsule flipped = good;
  flipped.back() ^= 1;
  EXPECT_EQ(open_onion_capsule(flipped, r.secret, "reader").error(), kErrAuth);
  // Same key, another name: the info differs.
  EXPECT_EQ(open_onion_capsule(good, r.secret, "Reader").error(), kErrAuth);
}

TEST(OnionCapsule, VersionOneExitReadsWithoutFailover) {
  auto r = keyed_peer("v1");
  auto cap = seal_onion_plaintext(r.peer, plain(OnionExit{"h:9", 0, std::nullopt}, 1, 1));
  ASSERT_TRUE(cap);
  auto ins = open_onion_capsule(*cap, r.secret, "v1");
  ASSERT_TRUE(ins) << ins.error();
  // The version is reported as read. The bytes hold neither budget nor fallback flag, so the
  // reader supplies 0 and no fallback.
  EXPECT_EQ(ins->version, 1);
  const auto& e = std::get<OnionExit>(ins->action);
  EXPECT_EQ(e.target, "h:9");
  EXPECT_EQ(e.failover_budget, 0);
  EXPECT_FALSE(e.fallback);
}

TEST(OnionHelpers, SplitHostPortAndInfo) {
  // The split is at the first colon: later colons stay in the second part, and a bracketed IPv6
  // address is cut right after "[", so this helper alone cannot take such targets apart.
  EXPECT_EQ(split_host_port("a:1:2")->first, "a");
  EXPECT_EQ(split_host_port("a:1:2")->second, "1:2");
  EXPECT_EQ(split_host_port("[::1]:5")->first, "[");
  EXPECT_FALSE(split_host_port("nocolon"));
  auto info = onion_hpke_info("n");
  // A prefix of 23 bytes, a zero byte and the one-letter name add up to 25.
  EXPECT_EQ(info.size(), 25u);
  EXPECT_EQ(info[23], 0);
  EXPECT_EQ(info[24], 'n');
  EXPECT_NE(random_capsule_id(), random_capsule_id());
}

}  // namespace
}  // namespace qv::mesh
