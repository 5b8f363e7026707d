#include "core/tlseng/builtin_profiles.h"

namespace qv::tls {

std::optional<std::string_view> builtin_profile_text(std::string_view name) {
  if (name == "chrome_148") return kChrome148Profile;
  if (name == "chrome_148_tcp") return kChrome148TcpProfile;
  if (name == "brave_capture") return kBraveCaptureProfile;
  if (name == "edge_capture") return kEdgeCaptureProfile;
  if (name == "firefox79_capture") return kFirefox79CaptureProfile;
  return std::nullopt;
}

std::shared_ptr<const HelloTemplate> default_hello_template() {
  static const std::shared_ptr<const HelloTemplate> tmpl = [] {
    HelloTemplate t;
    t.groups = {0x11ec, 0x001d, 0x0017, 0x0018};
    t.signatures = {0x0904, 0x0905, 0x0906, 0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601};
    t.delegated_signatures = t.signatures;
    t.versions = {0x0304, 0x0303};
    t.alpn = {"h2", "http/1.1"};
    t.extension_order = {0x0a0a, 0x44cd, 0x001b, 0x002d, 0x002b, 0x0005, 0x0000, 0xff01, 0x0012,
                         0x0017, 0x0010, 0x0023, 0x0033, 0x000a, 0xfe0d, 0x000b, 0x000d, 0x2a2a};
    t.cipher_suites = {0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9,
                       0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
    t.alps_protocols = {"h2"};
    t.ech_payload_lengths = {144};
    t.compress_cert_algs = {0x0002};
    t.psk_modes = {1};
    t.ec_point_formats = {0};
    t.target_padding_len = 0;
    t.alps_codepoint = 0x44cd;
    t.record_layer_version = 0x0301;
    t.has_grease = true;
    t.shuffle_extensions = true;
    return std::make_shared<const HelloTemplate>(std::move(t));
  }();
  return tmpl;
}

}  // namespace qv::tls
