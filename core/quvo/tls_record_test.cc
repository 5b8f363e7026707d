#include "core/quvo/tls_record.h"

#include <gtest/gtest.h>

#include "core/quvo/test_util.h"

namespace qv::quvo {
namespace {

using testing::from_hex;

RecvBuffer buffer_of(const std::vector<uint8_t>& v) {
  RecvBuffer b;
  b.append(v);
  return b;
}

std::vector<uint8_t> record_bytes(std::string_view header_hex, size_t body_len) {
  auto v = from_hex(header_hex);
  for (size_t i = 0; i < body_len; ++i) v.push_back(static_cast<uint8_t>(i));
  return v;
}

TEST(TlsRecord, VersionsAndContentTypes) {
  struct Case {
    std::string_view header;
    std::string_view error;  // empty: accepted
  };
  const Case cases[] = {
      {"1703010020", ""},
      {"1703030020", ""},
      {"1703040020", ""},
      {"1603030020", ""},
      {"1403030020", ""},
      {"1503030020", ""},
      {"1703020020", "This is not Protocol Version"},
      {"1702000020", "This is not Protocol Version"},
      {"1803030020", "This is not ContentType"},
      {"0003030020", "This is not ContentType"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.header));
    auto buf = buffer_of(record_bytes(c.header, 32));
    auto r = parse_tls_record_header(buf);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value() && r->has_value());
      EXPECT_EQ((*r)->length, 32);
      EXPECT_EQ((*r)->body.size(), 32u);
      EXPECT_EQ((*r)->body[31], 31);
      EXPECT_TRUE(buf.empty());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text, c.error);
      EXPECT_EQ(r.error().action, TlsAction::Redirect);
      EXPECT_EQ(r.error().stage, TlsStage::Tls);
    }
  }
}

TEST(TlsRecord, IncompleteUntilTheWholeBodyIsThere) {
  const auto wire = record_bytes("1703020020", 32);
  for (size_t have : {0u, 4u, 5u, 36u}) {
    SCOPED_TRACE(have);
    RecvBuffer buf;
    buf.append(std::span(wire).first(have));
    auto r = parse_tls_record_header(buf);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->has_value());
    EXPECT_EQ(buf.size(), have);
  }
  // Complete: the bad version is now reported and the header stays consumed.
  auto buf = buffer_of(wire);
  auto r = parse_tls_record_header(buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "This is not Protocol Version");
  EXPECT_EQ(buf.size(), 32u);
}

TEST(TlsRecord, ShortApplicationDataRecordIsRefusedAtOnce) {
  // Such a record could never be consumed; the leg must not wait for more.
  for (std::string_view h : {"1703030000", "1703030010"}) {
    auto buf = buffer_of(from_hex(h));
    auto r = parse_tls_record_header(buf);
    ASSERT_FALSE(r.has_value()) << h;
    EXPECT_EQ(r.error().text, "AEAD Decrypt Failed");
    EXPECT_EQ(r.error().action, TlsAction::Drop);
  }
  // 17 bytes is the smallest sealed body; other content types may be short.
  auto ok = buffer_of(record_bytes("1703030011", 17));
  EXPECT_TRUE(parse_tls_record_header(ok).value().has_value());
  auto ccs = buffer_of(from_hex("140303000101"));
  auto r = parse_tls_record_header(ccs);
  ASSERT_TRUE(r.has_value() && r->has_value());
  EXPECT_EQ((*r)->content_type, kContentChangeCipherSpec);
  EXPECT_EQ((*r)->body.size(), 1u);
}

TEST(TlsRecord, BodyIsAZeroCopySliceAndWriterRoundTrips) {
  TlsRecord rec{kContentHandshake, 0x0301, 3, Bytes::copy_from(std::string_view("abc"))};
  std::vector<uint8_t> out{0x99};
  auto written = write_tls_record(out, rec);
  EXPECT_EQ(testing::to_hex(written), "1603010003616263");

  Bytes wire = Bytes::copy_from(std::span<const uint8_t>(written));
  Bytes all = wire;
  auto r = parse_tls_record_header(wire);
  ASSERT_TRUE(r.has_value() && r->has_value());
  EXPECT_EQ((*r)->body.as_string_view(), "abc");
  EXPECT_TRUE((*r)->body.shares_storage_with(all));
}

TEST(TlsError, TextsAndDebugForm) {
  struct Row {
    TlsError e;
    std::string_view text;
    TlsStage stage;
    TlsAction action;
  };
  TlsRecord hs{kContentHandshake, 0x0303, 2, Bytes::copy_from(std::string_view("\x01\x02"))};
  const Row rows[] = {
      {TlsError::not_content_type(), "This is not ContentType", TlsStage::Tls, TlsAction::Redirect},
      {TlsError::not_protocol_version(), "This is not Protocol Version", TlsStage::Tls, TlsAction::Redirect},
      {TlsError::encryption_failed(), "Encryption failed", TlsStage::Tls, TlsAction::Drop},
      {TlsError::decrypt_failed(), "AEAD Decrypt Failed", TlsStage::Tls, TlsAction::Drop},
      {TlsError::expected_app_data(hs), "Expected AppData record", TlsStage::ApplicationData, TlsAction::Drop},
      {TlsError::frame_parse_error(), "Frame parse error", TlsStage::Tls, TlsAction::Drop},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(r.e.text, r.text);
    EXPECT_EQ(fmt::format("{}", r.e), r.text);
    EXPECT_EQ(r.e.stage, r.stage);
    EXPECT_EQ(r.e.action, r.action);
  }
  EXPECT_EQ(testing::to_hex(rows[4].e.data), "16030300020102");  // the record, re-encoded
  EXPECT_TRUE(rows[0].e.data.empty());
  EXPECT_EQ(TlsError::decrypt_failed().debug(), R"(TlsError { stage: Tls("AEAD Decrypt Failed"), action: Drop, data: b"" })");
  EXPECT_EQ(rows[4].e.debug(),
            R"(TlsError { stage: ApplicationData("Expected AppData record"), action: Drop, data: b"\x16\x03\x03\x00\x02\x01\x02" })");
}

}  // namespace
}  // namespace qv::quvo
