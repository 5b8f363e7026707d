/*
 * Pins down the exact code, title and detail of the tunnel error builders, together with their log
 * form. Three tests pass tables of rows to expect_rows, which compares each built record with
 * literal text. The last two check formatting through fmt and telling kinds apart by code. The
 * tables are kept by hand, so a new builder is covered only once a row is added for it.
 */
#include "core/net/error/tunnel_error.h"

#include <gtest/gtest.h>

namespace qv::net {
namespace {

// Pairs a built error with the text it must carry. The expected values are views, which is fine
// for the string literals used here but would dangle on a temporary string.
struct Row {
  TunnelError err;
  std::string_view code;
  std::string_view title;
  std::string_view detail;
};

// Uses EXPECT checks throughout, so one wrong field does not hide later mismatches in the same row
// or in the rows after it.
void expect_rows(const std::vector<Row>& rows) {
  for (const auto& r : rows) {
    // Adds the row's detail to any failure message, since the line number alone would be the same
    // for every row.
    SCOPED_TRACE(std::string(r.detail));
    EXPECT_EQ(r.err.code, r.code);
    EXPECT_EQ(r.err.title, r.title);
    EXPECT_EQ(r.err.detail, r.detail);
    // The builders promise that both extra fields stay unused, so a builder that starts to fill
    // one fails here.
    EXPECT_TRUE(r.err.context.empty());
    EXPECT_FALSE(r.err.cause.has_value());
    // The expected log form is put together by hand from the row's literals, so display is not
    // checked against itself.
    EXPECT_EQ(r.err.display(), "[" + std::string(r.code) + "] " + std::string(r.detail));
  }
}

TEST(TunnelError, InfraTimeoutRows) {
  // The code is spelled out instead of taken from codes::kInfraTimeout, so a change to the
  // constant's text makes these rows fail.
  constexpr auto C = "INFRA_TIMEOUT";
  // Short placeholders such as "e1" or "d1" stand for text from the caller and must come back
  // unchanged as the whole detail. Builders that format their argument show the result instead, as
  // with "Leg-3" and "Leg-3 Engine stopped".
  expect_rows({
      {no_active_legs(), C, "Нет связи", "No active legs"},
      {connect_queue_timeout(), C, "Нет связи", "Timed out waiting for CONNECT queue capacity"},
      {leg_closed(), C, "Обрыв", "Leg closed"},
      {dns_error("Name or service not known"), C, "Ошибка DNS", "Name or service not known"},
      {dns_lookup_timeout(), C, "Сервер недоступен", "DNS Lookup Timeout"},
      {no_ips_found("example.org:443"), C, "Ошибка сети", "No IPs found for example.org:443"},
      {socket_failure("Connection refused"), C, "Сбой сокета", "Connection refused"},
      {connection_timeout(), C, "Таймаут подключения", "Connection timeout"},
      {reconnect_dns_error("e1"), C, "DNS при реконнекте", "e1"},
      {no_ips_for_reconnect(), C, "Нет IP", "No IPs for reconnect addr"},
      {reconnect_socket_error("e2"), C, "Сокет", "e2"},
      {network_failure("Connection reset by peer"), C, "Сбой сети", "Connection reset by peer"},
      {reconnect_timeout(), C, "Сбой сети", "Reconnect timeout"},
      {engine_stopped("Leg-3"), C, "Движок остановлен", "Leg-3 Engine stopped"},
      {auth_send_failure("Broken pipe"), C, "Сбой отправки", "Broken pipe"},
      {handshake_read_timeout(), C, "Таймаут handshake", "Handshake read timeout"},
      {handshake_read_error("e3"), C, "Ошибка чтения", "e3"},
      {eof_on_handshake(), C, "Разрыв соединения", "EOF on handshake"},
      {change_cipher_spec_timeout(), C, "Таймаут handshake", "Timeout waiting for ChangeCipherSpec"},
      {eof_waiting_change_cipher_spec(), C, "Разрыв соединения", "EOF while waiting for ChangeCipherSpec"},
      {write_stuck(), C, "Таймаут отправки", "Physical leg STUCK on write"},
      {oom_protection(), C, "Переполнение буфера", "OOM Protection"},
      {mesh_session_cancelled(), C, "Mesh session cancelled", "The application flow closed during peer setup"},
      {mesh_peer_unavailable(), C, "Mesh peer unavailable", "The pooled mesh peer session has no active transport"},
      {mesh_stream_cancelled(), C, "Mesh stream cancelled", "The application flow closed during mesh setup"},
      {mesh_destination_rejected(), C, "Mesh destination rejected",
       "The peer rejected CONNECT before the route became ready"},
      {mesh_destination_unavailable(), C, "Mesh destination unavailable",
       "Egress did not confirm the destination connection"},
      {egress_unavailable("No route to host"), C, "Egress unavailable", "No route to host"},
      {egress_timeout(), C, "Egress timeout", "Mesh peer connect timed out"},
      {peer_hint_timeout("d1"), C, "PeerHint timeout", "d1"},
      {peer_hint_rejected("d2"), C, "PeerHint rejected", "d2"},
      {bridge_hint_timeout("d3"), C, "Bridge hint timeout", "d3"},
      {bridge_hint_rejected("d4"), C, "Bridge hint rejected", "d4"},
  });
}

// Two rows cover the cipher suite number: 0x1303 already has four digits, while 0x25 must be
// padded to 0x0025.
TEST(TunnelError, TlsTamperRows) {
  constexpr auto C = "NET_TLS_TAMPER";
  expect_rows({
      {tls_server_hello_error("Ext Err"), C, "Ошибка TLS", "TLS error: Ext Err"},
      {tls_change_cipher_spec_error("Expected ChangeCipherSpec record"), C, "Ошибка TLS",
       "TLS error while reading ChangeCipherSpec: Expected ChangeCipherSpec record"},
      {auth_encrypt_failure("Encryption failed"), C, "Сбой шифрования", "Failed to encrypt Auth: Encryption failed"},
      {record_encrypt_failure("Encryption failed"), C, "Ошибка шифрования пакета", "Encryption error: Encryption failed"},
      {crypto_drop(), C, "Ошибка шифрования", "Crypto drop"},
      {codec_failure("This is not ContentType"), C, "Сбой кодека", "This is not ContentType"},
      {aegis_needs_cipher_selection(), C, "Unsupported data cipher",
       "AEGIS requires the authenticated cipher-selection handshake"},
      {unsupported_data_cipher(4, 0x1303), C, "Unsupported data cipher", "Unsupported data cipher for protocol v4: 0x1303"},
      {unsupported_data_cipher(7, 0x25), C, "Unsupported data cipher", "Unsupported data cipher for protocol v7: 0x0025"},
      {no_key_share(), C, "Ошибка маскировки", "No KeyShare extension found in handshake"},
      {key_share_bad_length(65), C, "Ошибка маскировки", "Server KeyShare has unexpected key length 65"},
      {key_share_too_short(), C, "Ошибка маскировки", "Server KeyShare too short"},
      {remote_key_all_zero(), C, "Ошибка шифрования", "Extracted remote public key is all ZEROS!"},
      {no_shared_secret(), C, "Сбой", "No shared secret"},
      {no_static_secret(), C, "Сбой", "No static secret"},
  });
}

TEST(TunnelError, AuthPanicAndMeshRows) {
  // These rows span three codes, so each one names its own. The four "Mesh peer rejected" rows
  // differ only in their detail, which makes that text the one thing keeping them apart.
  expect_rows({
      {key_setting_bad_length("node_secret", 31), "AUTH_FAILED", "Ошибка конфигурации",
       "node_secret: ожидалось 32 байта (64 hex-символа), получено 31"},
      {key_setting_not_hex("node_public_key", "Invalid character 'g' at position 3"), "AUTH_FAILED",
       "Ошибка конфигурации", "node_public_key: ожидался hex, Invalid character 'g' at position 3"},
      {mesh_peer_not_confirmed(), "AUTH_FAILED", "Mesh peer rejected", "Mesh peer did not confirm the QUVO tunnel"},
      {mesh_peer_rejected_negotiation(), "AUTH_FAILED", "Mesh peer rejected",
       "Mesh peer rejected the challenge-response negotiation"},
      {mesh_peer_invalid_response(), "AUTH_FAILED", "Mesh peer rejected",
       "Mesh peer returned an invalid challenge response"},
      {mesh_peer_closed_negotiation(), "AUTH_FAILED", "Mesh peer rejected",
       "Mesh peer closed during challenge-response negotiation"},
      {writer_panic("task cancelled"), "SYS_UNHANDLED_PANIC", "Сбой", "Writer panic: task cancelled"},
      {reader_panic("boom"), "SYS_UNHANDLED_PANIC", "Сбой", "Reader panic: boom"},
      {egress_exhausted(), "MESH_EGRESS_EXHAUSTED", "No egress route available",
       "The bounded egress failover chain has no remaining healthy candidate"},
  });
}

TEST(TunnelError, DisplayOmitsTitleAndFormatsThroughFmt) {
  const auto e = no_active_legs();
  // Goes through the fmt::formatter specialisation in the header, which has to produce the same
  // text as display.
  EXPECT_EQ(fmt::format("{}", e), "[INFRA_TIMEOUT] No active legs");
  // Searching for the title directly would catch it anywhere in the output, not just at the start.
  EXPECT_EQ(e.display().find("Нет связи"), std::string::npos);
}

// Two different rejections both answer to kAuthFailed while their details differ, so code
// comparison groups them without losing the reason. leg_closed carries INFRA_TIMEOUT and must not
// match.
TEST(TunnelError, KindIsDecidedByCodeAlone) {
  EXPECT_TRUE(mesh_peer_not_confirmed().is(codes::kAuthFailed));
  EXPECT_TRUE(mesh_peer_invalid_response().is(codes::kAuthFailed));
  EXPECT_NE(mesh_peer_not_confirmed().detail, mesh_peer_invalid_response().detail);
  EXPECT_FALSE(leg_closed().is(codes::kAuthFailed));
}

}  // namespace
}  // namespace qv::net
