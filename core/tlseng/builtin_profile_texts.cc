#include "core/tlseng/builtin_profiles.h"

namespace qv::tls {

const std::string_view kChrome148Profile = R"json({
  "schema": 1,
  "name": "chrome_148",
  "record_layer_version": "0x0301",
  "cipher_suites": [
    "0x1301",
    "0x1302",
    "0x1303",
    "0xc02b",
    "0xc02f",
    "0xc02c",
    "0xc030",
    "0xcca9",
    "0xcca8",
    "0xc013",
    "0xc014",
    "0x009c",
    "0x009d",
    "0x002f",
    "0x0035"
  ],
  "groups": [
    "0x11ec",
    "0x001d",
    "0x0017",
    "0x0018"
  ],
  "signatures": [
    "0x0403",
    "0x0804",
    "0x0401",
    "0x0503",
    "0x0805",
    "0x0501",
    "0x0806",
    "0x0601"
  ],
  "delegated_signatures": [],
  "versions": [
    "0x0304",
    "0x0303"
  ],
  "alpn": [
    "h2",
    "http/1.1"
  ],
  "alps_protocols": [
    "h2"
  ],
  "extension_order": [
    "grease_first",
    "compress_certificate",
    "key_share",
    "psk_key_exchange_modes",
    "sct",
    "ec_point_formats",
    "supported_versions",
    "ech",
    "session_ticket",
    "renegotiation_info",
    "alps",
    "supported_groups",
    "server_name",
    "alpn",
    "signature_algorithms",
    "status_request",
    "extended_master_secret",
    "grease_last"
  ],
  "has_grease": true,
  "shuffle_extensions": true,
  "target_padding_len": 0,
  "ech_payload_lengths": [
    144,
    176,
    208,
    240
  ],
  "compress_cert_algs": [
    "0x0002"
  ],
  "psk_modes": [
    1
  ],
  "ec_point_formats": [
    0
  ],
  "raw_extensions": {},
  "quic": {
    "hello": {
      "schema": 1,
      "name": "chrome_148_quic",
      "record_layer_version": "0x0303",
      "cipher_suites": [
        "0x1301",
        "0x1302",
        "0x1303"
      ],
      "groups": [
        "0x11ec",
        "0x001d",
        "0x0017",
        "0x0018"
      ],
      "signatures": [
        "0x0403",
        "0x0804",
        "0x0401",
        "0x0503",
        "0x0805",
        "0x0501",
        "0x0806",
        "0x0601",
        "0x0201"
      ],
      "delegated_signatures": [],
      "versions": [
        "0x0304"
      ],
      "alpn": [
        "h3"
      ],
      "alps_protocols": [
        "h3"
      ],
      "extension_order": [
        "ech",
        "alpn",
        "compress_certificate",
        "signature_algorithms",
        "alps",
        "psk_key_exchange_modes",
        "key_share",
        "0x0039",
        "server_name",
        "supported_groups",
        "supported_versions"
      ],
      "has_grease": false,
      "shuffle_extensions": true,
      "target_padding_len": 0,
      "ech_payload_lengths": [
        144,
        176,
        240
      ],
      "compress_cert_algs": [
        "0x0002"
      ],
      "psk_modes": [
        1
      ],
      "ec_point_formats": [],
      "raw_extensions": {},
      "meta": {
        "hellos_used": 6,
        "ja4": "q13d0311h3_55b375c5d22e_653d80c3fe9d"
      }
    },
    "scid_len": 0,
    "pn_len": 1,
    "first_pn": 1,
    "scramble_frames": true,
    "shuffle_transport_params": true,
    "initial_packets": [
      {
        "crypto": 889,
        "datagram": 1250
      },
      {
        "crypto": 893,
        "datagram": 1250,
        "pn_len": 2
      }
    ],
    "transport_params": [
      {
        "id": "0x0008",
        "value": "4064",
        "kind": "fixed"
      },
      {
        "id": "0x0006",
        "value": "80600000",
        "kind": "fixed"
      },
      {
        "id": "0x0011",
        "value": "000000011a7afaca00000001",
        "kind": "version_information"
      },
      {
        "id": "0x000f",
        "value": "",
        "kind": "scid"
      },
      {
        "id": "0x0005",
        "value": "80600000",
        "kind": "fixed"
      },
      {
        "id": "0x204106b18921143e",
        "value": "b987e5ca27abf20a928e06d1",
        "kind": "grease"
      },
      {
        "id": "0x0020",
        "value": "80010000",
        "kind": "fixed"
      },
      {
        "id": "0x0009",
        "value": "4067",
        "kind": "fixed"
      },
      {
        "id": "0x0004",
        "value": "80f00000",
        "kind": "fixed"
      },
      {
        "id": "0x0007",
        "value": "80600000",
        "kind": "fixed"
      },
      {
        "id": "0x0001",
        "value": "80007530",
        "kind": "fixed"
      },
      {
        "id": "0x0003",
        "value": "45c0",
        "kind": "fixed"
      }
    ]
  },
  "meta": {
    "hellos_used": 12,
    "ja3_hash": "3f8e8f5cd7ebd11d5c8e85318f8c774e",
    "ja4": "t13d1516h2_8daaf6152771_d8a2da3f94cd",
    "notes": [],
    "other_groups": [],
    "shuffle_evidence": "порядок расширений различается между 12 ClientHello",
    "source": "Chrome 148 on Windows 11, captures/chrome_148.pcapng: twelve TLS ClientHellos, tcp/443"
  }
}
)json";

const std::string_view kChrome148TcpProfile = R"json({
  "schema": 1,
  "name": "chrome_148_tcp",
  "record_layer_version": "0x0301",
  "cipher_suites": [
    "0x1301",
    "0x1302",
    "0x1303",
    "0xc02b",
    "0xc02f",
    "0xc02c",
    "0xc030",
    "0xcca9",
    "0xcca8",
    "0xc013",
    "0xc014",
    "0x009c",
    "0x009d",
    "0x002f",
    "0x0035"
  ],
  "groups": [
    "0x11ec",
    "0x001d",
    "0x0017",
    "0x0018"
  ],
  "signatures": [
    "0x0403",
    "0x0804",
    "0x0401",
    "0x0503",
    "0x0805",
    "0x0501",
    "0x0806",
    "0x0601"
  ],
  "delegated_signatures": [],
  "versions": [
    "0x0304",
    "0x0303"
  ],
  "alpn": [
    "h2",
    "http/1.1"
  ],
  "alps_protocols": [
    "h2"
  ],
  "extension_order": [
    "grease_first",
    "compress_certificate",
    "key_share",
    "psk_key_exchange_modes",
    "sct",
    "ec_point_formats",
    "supported_versions",
    "ech",
    "session_ticket",
    "renegotiation_info",
    "alps",
    "supported_groups",
    "server_name",
    "alpn",
    "signature_algorithms",
    "status_request",
    "extended_master_secret",
    "grease_last"
  ],
  "has_grease": true,
  "shuffle_extensions": true,
  "target_padding_len": 0,
  "ech_payload_lengths": [
    144,
    176,
    208,
    240
  ],
  "compress_cert_algs": [
    "0x0002"
  ],
  "psk_modes": [
    1
  ],
  "ec_point_formats": [
    0
  ],
  "raw_extensions": {},
  "meta": {
    "hellos_used": 12,
    "ja3_hash": "3f8e8f5cd7ebd11d5c8e85318f8c774e",
    "ja4": "t13d1516h2_8daaf6152771_d8a2da3f94cd",
    "notes": [],
    "other_groups": [],
    "shuffle_evidence": "порядок расширений различается между 12 ClientHello",
    "source": "Chrome 148 on Windows 11, captures/chrome_148.pcapng: twelve TLS ClientHellos, tcp/443",
    "variant": "TLS profile from the Chrome 148 capture; QUIC parameters use the core fallback."
  }
}
)json";

const std::string_view kBraveCaptureProfile = R"json({
  "schema": 1,
  "name": "brave_capture",
  "record_layer_version": "0x0301",
  "cipher_suites": [
    "0x1301",
    "0x1302",
    "0x1303",
    "0xc02b",
    "0xc02f",
    "0xc02c",
    "0xc030",
    "0xcca9",
    "0xcca8",
    "0xc013",
    "0xc014",
    "0x009c",
    "0x009d",
    "0x002f",
    "0x0035"
  ],
  "groups": [
    "0x11ec",
    "0x001d",
    "0x0017",
    "0x0018"
  ],
  "signatures": [
    "0xeaea",
    "0x0904",
    "0x0905",
    "0x0906",
    "0x0403",
    "0x0804",
    "0x0401",
    "0x0503",
    "0x0805",
    "0x0501",
    "0x0806",
    "0x0601"
  ],
  "delegated_signatures": [],
  "versions": [
    "0x0304",
    "0x0303"
  ],
  "alpn": [
    "h2",
    "http/1.1"
  ],
  "alps_protocols": [
    "h2"
  ],
  "extension_order": [
    "grease_first",
    "server_name",
    "extended_master_secret",
    "supported_versions",
    "psk_key_exchange_modes",
    "signature_algorithms",
    "compress_certificate",
    "status_request",
    "alpn",
    "ech",
    "alps",
    "renegotiation_info",
    "key_share",
    "supported_groups",
    "sct",
    "session_ticket",
    "ec_point_formats",
    "grease_last"
  ],
  "has_grease": true,
  "shuffle_extensions": true,
  "target_padding_len": 0,
  "ech_payload_lengths": [
    144
  ],
  "compress_cert_algs": [
    "0x0002"
  ],
  "psk_modes": [
    1
  ],
  "ec_point_formats": [
    0
  ],
  "raw_extensions": {},
  "meta": {
    "hellos_used": 1,
    "ja3_hash": "256df020330319e9bdb64a79634d10be",
    "ja4": "t13d1516h2_8daaf6152771_a12e6946bbe1",
    "notes": [
      "форма трафика клиент→сервер: наблюдений 0 (нужно ≥ 8) — для этого направления не применяется; посёрфите дольше или откройте страницы потяжелее",
      "форма трафика сервер→клиент: наблюдений 0 (нужно ≥ 8) — для этого направления не применяется; посёрфите дольше или откройте страницы потяжелее"
    ],
    "other_groups": [],
    "shuffle_evidence": "один ClientHello: перемешивание не наблюдаемо, эвристика «GREASE + ALPS/ECH ⇒ Chromium ⇒ перемешивает»; снимите ≥ 2 соединений",
    "source": "Brave on Windows 11, captures/brave.pcapng: one TLS ClientHello on tcp/443 taken during a short browsing session; no application data records were kept in a file"
  }
}
)json";

const std::string_view kEdgeCaptureProfile = R"json({
  "schema": 1,
  "name": "edge_capture",
  "record_layer_version": "0x0301",
  "cipher_suites": [
    "0x1301",
    "0x1302",
    "0x1303",
    "0xc02b",
    "0xc02f",
    "0xc02c",
    "0xc030",
    "0xcca9",
    "0xcca8",
    "0xc013",
    "0xc014",
    "0x009c",
    "0x009d",
    "0x002f",
    "0x0035"
  ],
  "groups": [
    "0x11ec",
    "0x001d",
    "0x0017",
    "0x0018"
  ],
  "signatures": [
    "0x8a8a",
    "0x0904",
    "0x0905",
    "0x0906",
    "0x0403",
    "0x0804",
    "0x0401",
    "0x0503",
    "0x0805",
    "0x0501",
    "0x0806",
    "0x0601"
  ],
  "delegated_signatures": [],
  "versions": [
    "0x0304",
    "0x0303"
  ],
  "alpn": [
    "h2",
    "http/1.1"
  ],
  "alps_protocols": [
    "h2"
  ],
  "extension_order": [
    "grease_first",
    "supported_versions",
    "psk_key_exchange_modes",
    "status_request",
    "server_name",
    "alpn",
    "key_share",
    "session_ticket",
    "ech",
    "extended_master_secret",
    "signature_algorithms",
    "sct",
    "ec_point_formats",
    "alps",
    "supported_groups",
    "compress_certificate",
    "renegotiation_info",
    "grease_last"
  ],
  "has_grease": true,
  "shuffle_extensions": true,
  "target_padding_len": 0,
  "ech_payload_lengths": [
    208
  ],
  "compress_cert_algs": [
    "0x0002"
  ],
  "psk_modes": [
    1
  ],
  "ec_point_formats": [
    0
  ],
  "raw_extensions": {},
  "meta": {
    "hellos_used": 1,
    "ja3_hash": "a1673a9fa11fa32ec4dcbf4f2b639d7b",
    "ja4": "t13d1516h2_8daaf6152771_7876f607db57",
    "notes": [
      "форма трафика клиент→сервер: наблюдений 0 (нужно ≥ 8) — для этого направления не применяется; посёрфите дольше или откройте страницы потяжелее",
      "форма трафика сервер→клиент: наблюдений 0 (нужно ≥ 8) — для этого направления не применяется; посёрфите дольше или откройте страницы потяжелее"
    ],
    "other_groups": [],
    "shuffle_evidence": "один ClientHello: перемешивание не наблюдаемо, эвристика «GREASE + ALPS/ECH ⇒ Chromium ⇒ перемешивает»; снимите ≥ 2 соединений",
    "source": "Microsoft Edge on Windows 11, captures/edge.pcapng: one TLS ClientHello on tcp/443 taken during a short browsing session; no application records were stored in a file"
  }
}
)json";

const std::string_view kFirefox79CaptureProfile = R"json({
  "schema": 1,
  "name": "firefox79_capture",
  "record_layer_version": "0x0301",
  "cipher_suites": [
    "0x1301",
    "0x1303",
    "0x1302",
    "0xc02b",
    "0xc02f",
    "0xcca9",
    "0xcca8",
    "0xc02c",
    "0xc030",
    "0xc00a",
    "0xc009",
    "0xc013",
    "0xc014",
    "0x009c",
    "0x009d",
    "0x002f",
    "0x0035",
    "0x000a"
  ],
  "groups": [
    "0x001d",
    "0x0017",
    "0x0018",
    "0x0019",
    "0x0100",
    "0x0101"
  ],
  "signatures": [
    "0x0403",
    "0x0503",
    "0x0603",
    "0x0804",
    "0x0805",
    "0x0806",
    "0x0401",
    "0x0501",
    "0x0601",
    "0x0203",
    "0x0201"
  ],
  "delegated_signatures": [],
  "versions": [
    "0x0304",
    "0x0303"
  ],
  "alpn": [
    "h2",
    "http/1.1"
  ],
  "alps_protocols": [],
  "extension_order": [
    "extended_master_secret",
    "renegotiation_info",
    "supported_groups",
    "ec_point_formats",
    "alpn",
    "status_request",
    "key_share",
    "supported_versions",
    "signature_algorithms",
    "0xffce",
    "0x001c"
  ],
  "has_grease": false,
  "shuffle_extensions": false,
  "target_padding_len": 0,
  "ech_payload_lengths": [],
  "compress_cert_algs": [],
  "psk_modes": [],
  "ec_point_formats": [
    0
  ],
  "raw_extensions": {
    "0x001c": "4001",
    "0xffce": "1301001d0020ae59ce312bae82a4e0f554acac7bce17fe8c727dd240f7c918d849ffafba14b000208df8f3f15c8f5495baa74b1829e23948ac58b019c657be47949272a000cc870b01247d237358e128a0cbc198a3d890b1b41b5068a00cb197546cad644fe2b6c41b146aa1a3593a8dff3c418ac156ab28629f78fe2a745d96129b70a56b2208e7fb3dfc0fb141151f95882af198b87de4c9dcc20b8b89cc3aee4e66cc2e5ccaf68aa6a58058e9cf8da21825f6b8424184273c95e477a43a1e8cc651979157d51c2946f61cfcd967f5c466cf11ff3263a290e6aecf2dca68ab2248827d277fa337ae2762f3ac367356e9faf41afb3874ec7094f9ab4ee5111b3c77ad9446578e6da64a63f76e31984f8f1a5a16ea4fa358d7d605b84c4fbbf0a8451b00ccb653581841120d3a7b23ea1393e05ecbd7f2d5da84bca8883df2b6b43b82e6779a16707c0eca4eebf45f2e4582725489222ba081d7def11fcd5b793c14f83d666a6644b5a1efd97537"
  },
  "meta": {
    "hellos_used": 1,
    "ja3_hash": "a7cf80fcff469ee39ff064f97bc1002c",
    "ja4": "t13i1811h2_e8a523a41297_d106971c0a25",
    "notes": [
      "форма трафика клиент→сервер: наблюдений 0 (нужно ≥ 8) — для этого направления не применяется; посёрфите дольше или откройте страницы потяжелее",
      "форма трафика сервер→клиент: наблюдений 0 (нужно ≥ 8) — для этого направления не применяется; посёрфите дольше или откройте страницы потяжелее",
      "key_share захвата (x25519 и secp256r1) отличается от того, что построитель выводит из списка групп: в ClientHello уйдёт только x25519"
    ],
    "other_groups": [],
    "shuffle_evidence": "один ClientHello: перемешивание не наблюдаемо, эвристика «GREASE + ALPS/ECH ⇒ Chromium ⇒ перемешивает»; снимите ≥ 2 соединений",
    "source": "Firefox 79 on Windows 10, captures/firefox79.pcapng: one TLS ClientHello on tcp/443 with ESNI; no application records were retained"
  }
}
)json";

}  // namespace qv::tls
