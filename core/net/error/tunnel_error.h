#pragma once
// TunnelError: the failure record the tunnel core hands back when a leg, a
// handshake, a send, a mesh peer or a stream set-up fails in a way a person
// should be able to name. It is only ever logged, in its display form
// "[CODE] detail"; callers that need the kind of failure compare `code`.
//
// Every record the core builds comes from one of the named builders below, so
// codes, titles and details stay identical wherever a failure is raised.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace qv::net {

namespace codes {
inline constexpr std::string_view kInfraTimeout = "INFRA_TIMEOUT";
inline constexpr std::string_view kNetTlsTamper = "NET_TLS_TAMPER";
inline constexpr std::string_view kAuthFailed = "AUTH_FAILED";
inline constexpr std::string_view kSysUnhandledPanic = "SYS_UNHANDLED_PANIC";
inline constexpr std::string_view kMeshEgressExhausted = "MESH_EGRESS_EXHAUSTED";
}  // namespace codes

struct TunnelError {
  std::string title;
  std::string detail;
  std::string_view code;  // always one of codes::*, never built at run time
  std::map<std::string, std::string> context;  // always empty
  std::optional<std::string> cause;            // always absent

  // "[" code "] " detail; the title is not part of it.
  std::string display() const;
  bool is(std::string_view c) const { return code == c; }
};

TunnelError tunnel_error(std::string_view code, std::string_view title, std::string_view detail);
TunnelError tunnel_error_with_message(std::string_view code, std::string_view title, std::string detail);

// --- INFRA_TIMEOUT ---
TunnelError no_active_legs();                       // "Нет связи"
TunnelError connect_queue_timeout();                // "Нет связи"
TunnelError leg_closed();                           // "Обрыв"
TunnelError dns_error(std::string io_error);        // "Ошибка DNS"
TunnelError dns_lookup_timeout();                   // "Сервер недоступен"
TunnelError no_ips_found(std::string_view address); // "Ошибка сети"
TunnelError socket_failure(std::string io_error);   // "Сбой сокета"
TunnelError connection_timeout();                   // "Таймаут подключения"
TunnelError reconnect_dns_error(std::string io_error);  // "DNS при реконнекте"
TunnelError no_ips_for_reconnect();                 // "Нет IP"
TunnelError reconnect_socket_error(std::string io_error);  // "Сокет"
// Reconnect connect failed, handshake write failed, or a leg read failed.
TunnelError network_failure(std::string io_error);  // "Сбой сети"
TunnelError reconnect_timeout();                    // "Сбой сети"
TunnelError engine_stopped(std::string_view leg_name);  // "Движок остановлен"
TunnelError auth_send_failure(std::string io_error);    // "Сбой отправки"
TunnelError handshake_read_timeout();               // "Таймаут handshake"
TunnelError handshake_read_error(std::string io_error);  // "Ошибка чтения"
TunnelError eof_on_handshake();                     // "Разрыв соединения"
TunnelError change_cipher_spec_timeout();           // "Таймаут handshake"
TunnelError eof_waiting_change_cipher_spec();       // "Разрыв соединения"
TunnelError write_stuck();                          // "Таймаут отправки"
TunnelError oom_protection();                       // "Переполнение буфера"
TunnelError mesh_session_cancelled();
TunnelError mesh_peer_unavailable();
TunnelError mesh_stream_cancelled();
TunnelError mesh_destination_rejected();
TunnelError mesh_destination_unavailable();
TunnelError egress_unavailable(std::string io_error);
TunnelError egress_timeout();
// The directory hint task's rows; their detail is the caller's.
TunnelError peer_hint_timeout(std::string detail);
TunnelError peer_hint_rejected(std::string detail);
TunnelError bridge_hint_timeout(std::string detail);
TunnelError bridge_hint_rejected(std::string detail);

// --- NET_TLS_TAMPER ---
TunnelError tls_server_hello_error(std::string_view tls_error_text);  // "Ошибка TLS"
TunnelError tls_change_cipher_spec_error(std::string_view tls_error_text);
TunnelError auth_encrypt_failure(std::string_view error_text);  // "Сбой шифрования"
TunnelError record_encrypt_failure(std::string_view error_text);  // "Ошибка шифрования пакета"
TunnelError crypto_drop();                                      // "Ошибка шифрования"
TunnelError codec_failure(std::string_view codec_error_text);   // "Сбой кодека"
TunnelError aegis_needs_cipher_selection();                     // "Unsupported data cipher"
TunnelError unsupported_data_cipher(unsigned version, uint16_t suite);
TunnelError no_key_share();                                     // "Ошибка маскировки"
TunnelError key_share_bad_length(size_t length);
TunnelError key_share_too_short();
TunnelError remote_key_all_zero();                              // "Ошибка шифрования"
TunnelError no_shared_secret();                                 // "Сбой"
TunnelError no_static_secret();                                 // "Сбой"

// --- AUTH_FAILED ---
TunnelError key_setting_bad_length(std::string_view setting, size_t byte_count);  // "Ошибка конфигурации"
TunnelError key_setting_not_hex(std::string_view setting, std::string_view decoder_error);
TunnelError mesh_peer_not_confirmed();
TunnelError mesh_peer_rejected_negotiation();
TunnelError mesh_peer_invalid_response();
TunnelError mesh_peer_closed_negotiation();

// --- SYS_UNHANDLED_PANIC ---
TunnelError writer_panic(std::string_view failure);  // "Сбой"
TunnelError reader_panic(std::string_view failure);  // "Сбой"

// --- MESH_EGRESS_EXHAUSTED ---
TunnelError egress_exhausted();

}  // namespace qv::net

template <>
struct fmt::formatter<qv::net::TunnelError> : fmt::formatter<std::string_view> {
  auto format(const qv::net::TunnelError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.display(), ctx);
  }
};
