/*
 * Checks the AEGIS backends against fixed answers, against one another and, for gathered sealing,
 * against their own in-place sealing. Each test walks the list built by backends(), so what gets
 * exercised depends on the CPU running it. The portable backend comes first in that list and is
 * the reference when backends are compared. Sealing and opening overwrite the data buffer, so the
 * tests copy the plaintext or ciphertext before a call and compare the buffer afterwards.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <span>

#include "base/testing/hex.h"
#include "core/crypto/aegis.h"
#include "core/crypto/test_pieces.h"
#include "core/crypto/testdata/aegis_vectors.h"

namespace qv::crypto::aegis {
namespace {

using qv::testing::to_hex;
using qv::testing::from_hex;

// Index 0 must stay the portable backend, because the agreement test takes its reference output
// from there. A null from either accelerated getter leaves that backend out, so the list has one
// to three entries.
std::vector<const Backend*> backends() {
  std::vector<const Backend*> v{&portable_backend()};
  if (const Backend* b = aesni_backend()) v.push_back(b);
  if (const Backend* b = vaes_backend()) v.push_back(b);
  return v;
}

// Pins the single AES round on its own, so a byte-order or key-mixing mistake shows up here and
// not only as a wrong tag on a whole message.
TEST(Aegis, AesRoundVector) {
  auto in = from_hex("000102030405060708090a0b0c0d0e0f");
  auto rk = from_hex("101112131415161718191a1b1c1d1e1f");
  for (const Backend* b : backends()) {
    SCOPED_TRACE(b->name);
    uint8_t out[16];
    b->aes_round(in.data(), rk.data(), out);
    EXPECT_EQ(to_hex(std::span<const uint8_t>(out, 16)), "7a7b4e5638782546a8c0477a3b813f43");
  }
}

TEST(Aegis, PublishedVectorsOnEveryBackend) {
  for (const Backend* b : backends()) {
    for (const auto& v : testdata::kAegisVectors) {
      SCOPED_TRACE(std::string(b->name) + " " + v.name);
      auto key = from_hex(v.key), nonce = from_hex(v.nonce), ad = from_hex(v.ad), ct = from_hex(v.ct), tag = from_hex(v.tag);
      // These two are assertions because seal and open take key and nonce as bare pointers: a
      // vector of the wrong size would be read past its end.
      ASSERT_EQ(key.size(), key_len(v.variant));
      ASSERT_EQ(nonce.size(), nonce_len(v.variant));
      // Sealing is compared for valid vectors only; a vector meant to be refused has no matching
      // seal output. Opening runs for both kinds.
      if (v.valid) {
        auto buf = from_hex(v.msg);
        uint8_t got[16];
        b->seal(v.variant, key.data(), nonce.data(), ad.data(), ad.size(), buf.data(), buf.size(), got);
        EXPECT_EQ(to_hex(buf), v.ct);
        EXPECT_EQ(to_hex(std::span<const uint8_t>(got, 16)), v.tag);
      }
      auto buf = ct;
      bool ok = b->open(v.variant, key.data(), nonce.data(), ad.data(), ad.size(), buf.data(), buf.size(), tag.data());
      EXPECT_EQ(ok, v.valid);
      if (v.valid) {
        EXPECT_EQ(to_hex(buf), v.msg);
      } else {
        // A refused open must leave the buffer all zeros, so plaintext that failed authentication
        // never reaches the caller.
        EXPECT_EQ(buf, std::vector<uint8_t>(buf.size(), 0));
      }
    }
  }
}

TEST(Aegis, BackendsAgreeOnEveryLengthAroundTheRate) {
  auto all = backends();
  if (all.size() < 2) GTEST_SKIP() << "only the portable backend runs on this CPU";
  // The fixed seed makes a failing length reproducible from one run to the next.
  std::mt19937 rng(7);
  for (Variant v : {Variant::A128L, Variant::A256X4, Variant::A128X4, Variant::A256X2}) {
    std::vector<uint8_t> key(key_len(v)), nonce(nonce_len(v));
    for (auto& k : key) k = static_cast<uint8_t>(rng());
    for (auto& n : nonce) n = static_cast<uint8_t>(rng());
    // Steps by one up to 140, just past the widest rate of 128 bytes, then visits 177, 214, 251
    // and 288. The associated data length, len % 70, varies along with it: 69 bytes at len 69,
    // none at 70, 37 at 177.
    for (size_t len = 0; len <= 300; len += (len < 140 ? 1 : 37)) {
      SCOPED_TRACE(::testing::Message() << static_cast<int>(v) << " len " << len);
      std::vector<uint8_t> pt(len), ad(len % 70);
      for (auto& p : pt) p = static_cast<uint8_t>(rng());
      for (auto& a : ad) a = static_cast<uint8_t>(rng());
      auto ref = pt;
      uint8_t ref_tag[16];
      all[0]->seal(v, key.data(), nonce.data(), ad.data(), ad.size(), ref.data(), ref.size(), ref_tag);
      // The reference backend is in this loop too, so it also gets its seal repeated and its open
      // checked.
      for (const Backend* b : all) {
        auto buf = pt;
        uint8_t tag[16];
        b->seal(v, key.data(), nonce.data(), ad.data(), ad.size(), buf.data(), buf.size(), tag);
        EXPECT_EQ(buf, ref) << b->name;
        EXPECT_EQ(0, memcmp(tag, ref_tag, 16)) << b->name;
        // Decrypts buf in place, which is why the ciphertext comparison has to come before this
        // call and the plaintext comparison after it.
        ASSERT_TRUE(b->open(v, key.data(), nonce.data(), ad.data(), ad.size(), buf.data(), buf.size(), tag));
        EXPECT_EQ(buf, pt) << b->name;
      }
    }
  }
}

// Every backend's gathered seal against its own in-place seal, for every
// variant, at sizes around each variant's rate (32, 64 or 128 bytes) and
// with pieces that straddle those blocks.
TEST(Aegis, GatheredSealMatchesInPlaceOnEveryBackend) {
  const Variant variants[] = {Variant::A128L, Variant::A128X2, Variant::A128X4,
                              Variant::A256,  Variant::A256X2, Variant::A256X4};
  // Sized for the longest key and nonce; the AEGIS-128 variants use just the first 16 bytes of
  // each.
  uint8_t key[32], nonce[32], ad[21];
  for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(0x30 + i), nonce[i] = static_cast<uint8_t>(0x90 - i);
  for (int i = 0; i < 21; ++i) ad[i] = static_cast<uint8_t>(i);
  for (const Backend* b : backends()) {
    for (Variant v : variants) {
      // The two large sizes give long runs of whole blocks with a remainder: 1331 is 10 * 128 + 51
      // and 16401 is 128 * 128 + 17.
      for (size_t len : {0, 1, 15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 128, 129, 255, 257, 1331, 16401}) {
        SCOPED_TRACE(std::string(b->name) + " variant " + std::to_string(static_cast<int>(v)) + " len " +
                     std::to_string(len));
        std::vector<uint8_t> pt(len);
        for (size_t i = 0; i < len; ++i) pt[i] = static_cast<uint8_t>(i * 29 + 3);
        auto want = pt;
        uint8_t want_tag[16], tag[16];
        b->seal(v, key, nonce, ad, sizeof ad, want.data(), len, want_tag);
        for (unsigned seed : {0u, 3u, 8u}) {
          // The 0xEE filler makes an output byte that seal_gather failed to write stand out in the
          // comparison with want.
          std::vector<uint8_t> out(len, 0xEE);
          std::vector<Piece> pieces;
          // Only addresses and lengths are passed on, so the storage behind the pieces has to stay
          // alive and unmoved until seal_gather returns.
          for (auto p : test::odd_pieces(pt, out, seed)) pieces.push_back({p.data(), p.size()});
          b->seal_gather(v, key, nonce, ad, sizeof ad, pieces.data(), pieces.size(), out.data(), len, tag);
          EXPECT_EQ(out, want) << "seed " << seed;
          EXPECT_EQ(to_hex(std::span<const uint8_t>(tag, 16)), to_hex(std::span<const uint8_t>(want_tag, 16)));
        }
      }
    }
  }
}

}  // namespace
}  // namespace qv::crypto::aegis
