/*
 * Tests the two record readers on answers written by the responder's own code and on records built
 * by hand. hello_message makes a ServerHello message and handshake_record puts the handshake and
 * record headers around it, so a case can spoil one field and keep the rest well formed. Besides
 * the parsed values, the tests check how many bytes remain in the buffer, which tells a consumed
 * record from one still being waited for.
 */
#include "core/crypto/session/hello_reader.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/crypto/session/session_crypto.h"
#include "core/tlseng/builtin_profiles.h"
#include "node/handshake/handshake_responder.h"

namespace qv::crypto {
namespace {

using quvo::RecvBuffer;
using quvo::TlsAction;
using quvo::TlsStage;

// An error is recorded as a test failure. Both an error and an incomplete record give back a
// default ServerHello, so the caller's own checks can still run.
ServerHello parse_ok(const std::vector<uint8_t>& bytes) {
  RecvBuffer buf;
  buf.append(bytes);
  auto r = read_server_hello(buf);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().debug());
  if (!r || !r->has_value()) return {};
  return std::move(**r);
}

// A handshake record around a raw message (the part after the 4-byte
// handshake header), with the 24-bit length set from it.
std::vector<uint8_t> handshake_record(uint8_t hs_type, const std::vector<uint8_t>& msg) {
  // The top byte of the 24-bit length is fixed at 0, so msg must stay below 64 KiB with its
  // header. A 38-byte message gives a 42-byte body and a 47-byte record.
  std::vector<uint8_t> body;
  body.reserve(4 + msg.size());
  for (uint8_t b : {hs_type, uint8_t{0}, static_cast<uint8_t>(msg.size() >> 8), static_cast<uint8_t>(msg.size())}) {
    body.push_back(b);
  }
  body.insert(body.end(), msg.begin(), msg.end());
  std::vector<uint8_t> rec;
  rec.reserve(5 + body.size());
  for (uint8_t b : {uint8_t{22}, uint8_t{3}, uint8_t{3}, static_cast<uint8_t>(body.size() >> 8),
                    static_cast<uint8_t>(body.size())}) {
    rec.push_back(b);
  }
  rec.insert(rec.end(), body.begin(), body.end());
  return rec;
}

// ServerHello message: version 0x0303, random 0x11.., session id of `sid`
// bytes, suite 0x1301, compression 0, then `tail` (extension length and block,
// or whatever the case needs).
std::vector<uint8_t> hello_message(size_t sid, const std::vector<uint8_t>& tail, uint16_t version = 0x0303) {
  // The session id length goes out as one byte at offset 34, after 2 bytes of version and 32 of
  // random, so sid can be at most 255.
  std::vector<uint8_t> m = {static_cast<uint8_t>(version >> 8), static_cast<uint8_t>(version)};
  m.insert(m.end(), 32, 0x11);
  m.push_back(static_cast<uint8_t>(sid));
  m.insert(m.end(), sid, 0x22);
  m.insert(m.end(), {0x13, 0x01, 0x00});
  m.insert(m.end(), tail.begin(), tail.end());
  return m;
}

TEST(ReadServerHello, ReadsTheFieldsAndLeavesTheNextRecord) {
  // Each field gets a value unlike its default, so a field that was skipped or read from the wrong
  // offset shows up in the comparisons.
  responder::ServerHelloSpec spec;
  spec.random.fill(0xab);
  spec.session_id.assign(32, 0x5c);
  spec.cipher_suite = 0x1302;
  std::array<uint8_t, 32> pub;
  pub.fill(7);
  spec.extensions = responder::server_hello_extensions(pub);
  std::vector<uint8_t> bytes;
  responder::write_server_hello_record(bytes, spec);
  // Puts a second record right behind the hello, to show that reading the first takes no byte of
  // the next.
  write_change_cipher_spec(bytes);

  RecvBuffer buf;
  buf.append(bytes);
  auto r = read_server_hello(buf);
  ASSERT_TRUE(r && r->has_value());
  const ServerHello& h = **r;
  EXPECT_EQ(h.legacy_version, 0x0303);
  EXPECT_EQ(h.random, spec.random);
  EXPECT_EQ(h.session_id, spec.session_id);
  EXPECT_EQ(h.cipher_suite, 0x1302);
  EXPECT_EQ(h.extensions, spec.extensions);
  // Only the ChangeCipherSpec record is left.
  auto ccs = read_change_cipher_spec(buf);
  ASSERT_TRUE(ccs.has_value());
  EXPECT_TRUE(*ccs);
  // Both records have been read, so nothing may be left over.
  EXPECT_TRUE(buf.empty());
}

TEST(ReadServerHello, EveryPrefixIsIncompleteAndConsumesNothing) {
  responder::ServerHelloSpec spec;
  spec.session_id.assign(32, 1);
  std::array<uint8_t, 32> pub{};
  pub[0] = 9;
  spec.extensions = responder::server_hello_extensions(pub);
  std::vector<uint8_t> bytes;
  responder::write_server_hello_record(bytes, spec);
  // Runs from an empty buffer to one byte short of the record, so the cut falls inside the 5-byte
  // record header as well as inside the body.
  for (size_t n = 0; n < bytes.size(); ++n) {
    RecvBuffer buf;
    buf.append(std::span<const uint8_t>(bytes.data(), n));
    auto r = read_server_hello(buf);
    ASSERT_TRUE(r.has_value()) << n;
    EXPECT_FALSE(r->has_value()) << n;
    // An unchanged size means a later append can complete the same record.
    EXPECT_EQ(buf.size(), n);
  }
}

TEST(ReadServerHello, ExtensionsAreOptionalAndBytesAfterTheHelloIgnored) {
  // Exactly s + 38 bytes: no extensions.
  EXPECT_TRUE(parse_ok(handshake_record(2, hello_message(32, {}))).extensions.empty());
  // One stray byte where the extension length would start: still none.
  EXPECT_TRUE(parse_ok(handshake_record(2, hello_message(0, {0x07}))).extensions.empty());
  // Bytes past the declared extension block are not the hello's.
  const auto h = parse_ok(handshake_record(2, hello_message(0, {0, 4, 0, 51, 0, 0, 0xde, 0xad})));
  // The declared length 4 covers 0, 51, 0, 0, which is one entry of type 51 with an empty body;
  // 0xde and 0xad lie beyond it and must not become a second entry or a trailing-data error.
  ASSERT_EQ(h.extensions.size(), 1u);
  EXPECT_EQ(h.extensions[0].type, 51);
  EXPECT_TRUE(h.extensions[0].body.empty());
}

TEST(ReadServerHello, RefusesWhatIsNotAServerHello) {
  // The client's own ClientHello offered as the answer.
  SessionCrypto client = new_session_crypto();
  // This is a well-formed handshake record, so it passes the record type check and is refused for
  // its handshake type.
  std::vector<uint8_t> client_hello;
  client.write_client_hello(client_hello, *tls::default_hello_template(), "example.org");

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    TlsStage stage;
    const char* text;
  };
  // The header declares 20 bytes and 20 follow. The record is complete, so the reader has to
  // refuse it and cannot answer that it needs more.
  const std::vector<uint8_t> app_data = {23, 3, 3, 0, 20, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18,
                                         19, 20};
  // Each input gets through the checks that come before the one it is meant to fail. For example,
  // the block of 6 in "extension longer than the block" fits the message, but its entry claims 3
  // body bytes where 2 remain. A block of 5 holds one empty 4-byte entry and leaves 1 stray byte;
  // a block of 7 leaves 3.
  const std::vector<Case> cases = {
      {"application data record", app_data, TlsStage::Handshake, "Expected Handshake record"},
      {"ClientHello as answer", client_hello, TlsStage::Handshake, "Malformed handshake message"},
      {"handshake type 3", handshake_record(3, hello_message(0, {})), TlsStage::Handshake,
       "Malformed handshake message"},
      {"body under 4 bytes", {22, 3, 3, 0, 3, 2, 0, 0}, TlsStage::Handshake, "Malformed handshake message"},
      {"message under 35 bytes", handshake_record(2, std::vector<uint8_t>(34, 3)), TlsStage::Handshake,
       "Malformed handshake message"},
      {"session id past the end", handshake_record(2, [] {
         auto m = hello_message(0, {});
         // Offset 34 is the session id length. The message now claims 32 + 38 = 70 bytes but has
         // 38.
         m[34] = 32;
         return m;
       }()),
       TlsStage::Handshake, "Malformed handshake message"},
      {"extension block past the end", handshake_record(2, hello_message(0, {0, 9, 0, 51, 0, 0})),
       TlsStage::Handshake, "Malformed handshake message"},
      {"legacy version 0x0302", handshake_record(2, hello_message(0, {}, 0x0302)), TlsStage::Tls,
       "This is not Protocol Version"},
      {"extension longer than the block", handshake_record(2, hello_message(0, {0, 6, 0, 51, 0, 3, 1, 2})),
       TlsStage::Handshake, "Ext Err"},
      {"one stray byte", handshake_record(2, hello_message(0, {0, 5, 0, 43, 0, 0, 9})), TlsStage::Tls,
       "Malformed extension stack: trailing data"},
      {"three stray bytes", handshake_record(2, hello_message(0, {0, 7, 0, 43, 0, 0, 9, 9, 9})), TlsStage::Tls,
       "Malformed extension stack: trailing data"},
  };
  for (const auto& c : cases) {
    RecvBuffer buf;
    buf.append(c.bytes);
    auto r = read_server_hello(buf);
    // Must be an ASSERT, because calling error() on a result that holds a value is undefined.
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().stage, c.stage) << c.name;
    EXPECT_EQ(r.error().text, c.text) << c.name;
    EXPECT_EQ(r.error().action, TlsAction::Drop) << c.name;
  }
}

TEST(ReadServerHello, WrongRecordTypeCarriesTheRecord) {
  const std::vector<uint8_t> rec = {20, 3, 3, 0, 1, 1};
  RecvBuffer buf;
  buf.append(rec);
  auto r = read_server_hello(buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "Expected Handshake record");
  // The error has to carry the whole record, its 5 header bytes included.
  EXPECT_EQ(std::vector<uint8_t>(r.error().data.begin(), r.error().data.end()), rec);
}

// Outside input: mutated answers parse, wait or fail, and never read past
// the record (ASan builds check the last part).
TEST(ReadServerHello, MutatedAnswersStayWithinTheRecord) {
  responder::ServerHelloSpec spec;
  spec.session_id.assign(32, 3);
  std::array<uint8_t, 32> pub;
  pub.fill(5);
  spec.extensions = responder::server_hello_extensions(pub);
  std::vector<uint8_t> good;
  responder::write_server_hello_record(good, spec);
  // The fixed seed makes every run try the same inputs, so a failure can be reproduced.
  std::mt19937_64 rng(1104);
  for (int i = 0; i < 20000; ++i) {
    std::vector<uint8_t> b = good;
    const int flips = 1 + static_cast<int>(rng() % 4);
    // Positions may repeat and a new value may equal the old one, so up to 4 bytes change and
    // sometimes none.
    for (int f = 0; f < flips; ++f) b[rng() % b.size()] = static_cast<uint8_t>(rng());
    // About one input in four is also cut to a random shorter length, possibly zero, to reach the
    // waiting path.
    if (rng() % 4 == 0) b.resize(rng() % b.size());
    RecvBuffer buf;
    buf.append(b);
    auto r = read_server_hello(buf);
    if (r && !r->has_value()) {
      EXPECT_EQ(buf.size(), b.size());
    } else if (r) {
      // The length is taken from the mutated bytes, since the reader goes by the header it was
      // given. A parsed hello means b holds at least the 5 header bytes read here.
      const size_t record_len = 5 + ((b[3] << 8) | b[4]);
      EXPECT_EQ(buf.size(), b.size() - record_len);
      // The length field is a single byte, so a longer session id would mean that it was misread.
      EXPECT_LE((*r)->session_id.size(), 255u);
    } else {
      // A refusal must say why, whichever check the mutation ran into.
      EXPECT_FALSE(r.error().text.empty());
    }
  }
}

TEST(ReadChangeCipherSpec, WaitsThenConsumesOrRefuses) {
  std::vector<uint8_t> ccs;
  write_change_cipher_spec(ccs);
  EXPECT_EQ(ccs, (std::vector<uint8_t>{20, 3, 3, 0, 1, 1}));

  RecvBuffer buf;
  // Five bytes are the full record header with its one body byte still to come, so the reader must
  // wait.
  buf.append(std::span<const uint8_t>(ccs.data(), 5));
  auto r = read_change_cipher_spec(buf);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(*r);
  buf.append(std::span<const uint8_t>(ccs.data() + 5, 1));
  const std::vector<uint8_t> after = {23, 3, 3, 0, 17};
  // The start of another record follows at once. Its header declares 17 bytes that are not there,
  // which must not disturb the reading of the record before it.
  buf.append(after);
  r = read_change_cipher_spec(buf);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);
  EXPECT_EQ(buf.size(), after.size());

  // A complete record of type 21 with a 2-byte body: the reader must refuse it by type and return
  // all 7 bytes in the error.
  const std::vector<uint8_t> alert = {21, 3, 3, 0, 2, 2, 40};
  RecvBuffer bad;
  bad.append(alert);
  r = read_change_cipher_spec(bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().stage, TlsStage::Tls);
  EXPECT_EQ(r.error().text, "Expected ChangeCipherSpec record");
  EXPECT_EQ(r.error().action, TlsAction::Drop);
  EXPECT_EQ(std::vector<uint8_t>(r.error().data.begin(), r.error().data.end()), alert);
}

}  // namespace
}  // namespace qv::crypto
