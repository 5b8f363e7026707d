/*
 * Builds the failure records of the tunnel core, one named function per kind of failure, grouped
 * by code. Each function goes through tunnel_error when its detail is a fixed text, or through
 * tunnel_error_with_message when the detail is passed in or formatted. Both fill the same five
 * fields and leave context empty and cause absent. Callers can tell broad kinds apart by code,
 * while title and detail separate failures that share one.
 */
#include "core/net/error/tunnel_error.h"

#include <utility>

namespace qv::net {

std::string TunnelError::display() const {
  std::string out;
  // The extra 3 is for the two brackets and the space, so the appends need no further allocation.
  out.reserve(code.size() + detail.size() + 3);
  out += '[';
  out += code;
  out += "] ";
  out += detail;
  return out;
}

// Title and detail are copied, but code is stored as a view. It must refer to text that outlives
// the record, as the codes constants do.
TunnelError tunnel_error(std::string_view code, std::string_view title, std::string_view detail) {
  return TunnelError{std::string(title), std::string(detail), code, {}, std::nullopt};
}

// Takes the detail by value and moves it in, which spares a copy for text built at run time. The
// view rule for code applies here too.
TunnelError tunnel_error_with_message(std::string_view code, std::string_view title, std::string detail) {
  return TunnelError{std::string(title), std::move(detail), code, {}, std::nullopt};
}

using namespace codes;

// --- INFRA_TIMEOUT ---
TunnelError no_active_legs() { return tunnel_error(kInfraTimeout, "Нет связи", "No active legs"); }
TunnelError connect_queue_timeout() {
  return tunnel_error(kInfraTimeout, "Нет связи", "Timed out waiting for CONNECT queue capacity");
}
TunnelError leg_closed() { return tunnel_error(kInfraTimeout, "Обрыв", "Leg closed"); }
// The system's text becomes the whole detail, and display shows only code and detail. A log line
// therefore does not say that DNS was the step that failed; the title does.
TunnelError dns_error(std::string io_error) {
  return tunnel_error_with_message(kInfraTimeout, "Ошибка DNS", std::move(io_error));
}
TunnelError dns_lookup_timeout() { return tunnel_error(kInfraTimeout, "Сервер недоступен", "DNS Lookup Timeout"); }
// The address is formatted into an owned string, so the view need only last for the call.
TunnelError no_ips_found(std::string_view address) {
  return tunnel_error_with_message(kInfraTimeout, "Ошибка сети", fmt::format("No IPs found for {}", address));
}
TunnelError socket_failure(std::string io_error) {
  return tunnel_error_with_message(kInfraTimeout, "Сбой сокета", std::move(io_error));
}
TunnelError connection_timeout() { return tunnel_error(kInfraTimeout, "Таймаут подключения", "Connection timeout"); }
// Differs from dns_error in its title alone, so the same io_error gives the same log line from
// both.
TunnelError reconnect_dns_error(std::string io_error) {
  return tunnel_error_with_message(kInfraTimeout, "DNS при реконнекте", std::move(io_error));
}
TunnelError no_ips_for_reconnect() { return tunnel_error(kInfraTimeout, "Нет IP", "No IPs for reconnect addr"); }
TunnelError reconnect_socket_error(std::string io_error) {
  return tunnel_error_with_message(kInfraTimeout, "Сокет", std::move(io_error));
}
TunnelError network_failure(std::string io_error) {
  return tunnel_error_with_message(kInfraTimeout, "Сбой сети", std::move(io_error));
}
// Shares code and title with network_failure; the fixed detail is what marks a timeout.
TunnelError reconnect_timeout() { return tunnel_error(kInfraTimeout, "Сбой сети", "Reconnect timeout"); }
// The leg name leads the detail, so "Leg-3" gives "Leg-3 Engine stopped".
TunnelError engine_stopped(std::string_view leg_name) {
  return tunnel_error_with_message(kInfraTimeout, "Движок остановлен", fmt::format("{} Engine stopped", leg_name));
}
TunnelError auth_send_failure(std::string io_error) {
  return tunnel_error_with_message(kInfraTimeout, "Сбой отправки", std::move(io_error));
}
TunnelError handshake_read_timeout() {
  return tunnel_error(kInfraTimeout, "Таймаут handshake", "Handshake read timeout");
}
TunnelError handshake_read_error(std::string io_error) {
  return tunnel_error_with_message(kInfraTimeout, "Ошибка чтения", std::move(io_error));
}
TunnelError eof_on_handshake() { return tunnel_error(kInfraTimeout, "Разрыв соединения", "EOF on handshake"); }
TunnelError change_cipher_spec_timeout() {
  return tunnel_error(kInfraTimeout, "Таймаут handshake", "Timeout waiting for ChangeCipherSpec");
}
TunnelError eof_waiting_change_cipher_spec() {
  return tunnel_error(kInfraTimeout, "Разрыв соединения", "EOF while waiting for ChangeCipherSpec");
}
TunnelError write_stuck() { return tunnel_error(kInfraTimeout, "Таймаут отправки", "Physical leg STUCK on write"); }
TunnelError oom_protection() { return tunnel_error(kInfraTimeout, "Переполнение буфера", "OOM Protection"); }
// INFRA_TIMEOUT also covers cancellations, refusals and closed connections, as here. A match on
// that code does not prove that a deadline passed.
TunnelError mesh_session_cancelled() {
  return tunnel_error(kInfraTimeout, "Mesh session cancelled", "The application flow closed during peer setup");
}
TunnelError mesh_peer_unavailable() {
  return tunnel_error(kInfraTimeout, "Mesh peer unavailable",
                      "The pooled mesh peer session has no active transport");
}
TunnelError mesh_stream_cancelled() {
  return tunnel_error(kInfraTimeout, "Mesh stream cancelled", "The application flow closed during mesh setup");
}
// Stands for an explicit refusal by the peer, whereas mesh_destination_unavailable means that no
// confirmation came. Both carry the same code, so a caller comparing codes sees no difference.
TunnelError mesh_destination_rejected() {
  return tunnel_error(kInfraTimeout, "Mesh destination rejected",
                      "The peer rejected CONNECT before the route became ready");
}
TunnelError mesh_destination_unavailable() {
  return tunnel_error(kInfraTimeout, "Mesh destination unavailable",
                      "Egress did not confirm the destination connection");
}
TunnelError egress_unavailable(std::string io_error) {
  return tunnel_error_with_message(kInfraTimeout, "Egress unavailable", std::move(io_error));
}
TunnelError egress_timeout() { return tunnel_error(kInfraTimeout, "Egress timeout", "Mesh peer connect timed out"); }
// The four hint builders add nothing to the detail, so whatever should appear in the log beyond
// the code has to be in the caller's text.
TunnelError peer_hint_timeout(std::string detail) {
  return tunnel_error_with_message(kInfraTimeout, "PeerHint timeout", std::move(detail));
}
TunnelError peer_hint_rejected(std::string detail) {
  return tunnel_error_with_message(kInfraTimeout, "PeerHint rejected", std::move(detail));
}
TunnelError bridge_hint_timeout(std::string detail) {
  return tunnel_error_with_message(kInfraTimeout, "Bridge hint timeout", std::move(detail));
}
TunnelError bridge_hint_rejected(std::string detail) {
  return tunnel_error_with_message(kInfraTimeout, "Bridge hint rejected", std::move(detail));
}

// --- NET_TLS_TAMPER ---
TunnelError tls_server_hello_error(std::string_view tls_error_text) {
  return tunnel_error_with_message(kNetTlsTamper, "Ошибка TLS", fmt::format("TLS error: {}", tls_error_text));
}
// Has the same code and title as tls_server_hello_error; the longer prefix in the detail names the
// handshake stage.
TunnelError tls_change_cipher_spec_error(std::string_view tls_error_text) {
  return tunnel_error_with_message(kNetTlsTamper, "Ошибка TLS",
                                   fmt::format("TLS error while reading ChangeCipherSpec: {}", tls_error_text));
}
TunnelError auth_encrypt_failure(std::string_view error_text) {
  return tunnel_error_with_message(kNetTlsTamper, "Сбой шифрования", fmt::format("Failed to encrypt Auth: {}", error_text));
}
// Covers encrypting a record, while auth_encrypt_failure covers the Auth message. The same error
// text stays distinguishable in the log because each adds its own prefix.
TunnelError record_encrypt_failure(std::string_view error_text) {
  return tunnel_error_with_message(kNetTlsTamper, "Ошибка шифрования пакета",
                                   fmt::format("Encryption error: {}", error_text));
}
TunnelError crypto_drop() { return tunnel_error(kNetTlsTamper, "Ошибка шифрования", "Crypto drop"); }
// The codec's text is copied without a prefix, so the log shows it exactly as given.
TunnelError codec_failure(std::string_view codec_error_text) {
  return tunnel_error_with_message(kNetTlsTamper, "Сбой кодека", std::string(codec_error_text));
}
TunnelError aegis_needs_cipher_selection() {
  return tunnel_error(kNetTlsTamper, "Unsupported data cipher",
                      "AEGIS requires the authenticated cipher-selection handshake");
}
// The suite is padded to four hex digits, so 0x25 under version 7 reads "protocol v7: 0x0025".
TunnelError unsupported_data_cipher(unsigned version, uint16_t suite) {
  return tunnel_error_with_message(kNetTlsTamper, "Unsupported data cipher",
                                   fmt::format("Unsupported data cipher for protocol v{}: 0x{:04x}", version, suite));
}
TunnelError no_key_share() {
  return tunnel_error(kNetTlsTamper, "Ошибка маскировки", "No KeyShare extension found in handshake");
}
// Reports the length that was found; key_share_too_short carries no number.
TunnelError key_share_bad_length(size_t length) {
  return tunnel_error_with_message(kNetTlsTamper, "Ошибка маскировки",
                                   fmt::format("Server KeyShare has unexpected key length {}", length));
}
TunnelError key_share_too_short() { return tunnel_error(kNetTlsTamper, "Ошибка маскировки", "Server KeyShare too short"); }
TunnelError remote_key_all_zero() {
  return tunnel_error(kNetTlsTamper, "Ошибка шифрования", "Extracted remote public key is all ZEROS!");
}
TunnelError no_shared_secret() { return tunnel_error(kNetTlsTamper, "Сбой", "No shared secret"); }
TunnelError no_static_secret() { return tunnel_error(kNetTlsTamper, "Сбой", "No static secret"); }

// --- AUTH_FAILED ---
TunnelError key_setting_bad_length(std::string_view setting, size_t byte_count) {
  // The number is reported in bytes, not hex digits: 31 bytes gives "получено 31" against the
  // expected 32. The setting's name comes first, so the log shows which key to correct. The key's
  // value is not a parameter and stays out of the message.
  return tunnel_error_with_message(kAuthFailed, "Ошибка конфигурации",
                                   fmt::format("{}: ожидалось 32 байта (64 hex-символа), получено {}", setting, byte_count));
}
// Passes on the decoder's own explanation after the setting's name, for input that could not be
// read as hex at all.
TunnelError key_setting_not_hex(std::string_view setting, std::string_view decoder_error) {
  return tunnel_error_with_message(kAuthFailed, "Ошибка конфигурации",
                                   fmt::format("{}: ожидался hex, {}", setting, decoder_error));
}
// This and the next three builders share one code and title, so only the detail tells missing
// confirmation, refusal, a bad response and a closed connection apart.
TunnelError mesh_peer_not_confirmed() {
  return tunnel_error(kAuthFailed, "Mesh peer rejected", "Mesh peer did not confirm the QUVO tunnel");
}
TunnelError mesh_peer_rejected_negotiation() {
  return tunnel_error(kAuthFailed, "Mesh peer rejected", "Mesh peer rejected the challenge-response negotiation");
}
TunnelError mesh_peer_invalid_response() {
  return tunnel_error(kAuthFailed, "Mesh peer rejected", "Mesh peer returned an invalid challenge response");
}
TunnelError mesh_peer_closed_negotiation() {
  return tunnel_error(kAuthFailed, "Mesh peer rejected", "Mesh peer closed during challenge-response negotiation");
}

// --- SYS_UNHANDLED_PANIC ---
TunnelError writer_panic(std::string_view failure) {
  // The failure text is copied behind a prefix naming the writer side; reader_panic does the same
  // for the reader under the same code and title.
  return tunnel_error_with_message(kSysUnhandledPanic, "Сбой", fmt::format("Writer panic: {}", failure));
}
TunnelError reader_panic(std::string_view failure) {
  return tunnel_error_with_message(kSysUnhandledPanic, "Сбой", fmt::format("Reader panic: {}", failure));
}

// --- MESH_EGRESS_EXHAUSTED ---
TunnelError egress_exhausted() {
  // Has a code to itself, so a caller can recognise that no candidate is left by code alone,
  // without reading the detail.
  return tunnel_error(kMeshEgressExhausted, "No egress route available",
                      "The bounded egress failover chain has no remaining healthy candidate");
}

}  // namespace qv::net
