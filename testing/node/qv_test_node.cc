// The test node as a program of its own, so a test can kill it for real:
//   qv_test_node PORT [SCRIPT]     the scripted node on 127.0.0.1:PORT (0: any)
//   qv_test_node --config FILE     the node a config file describes (node_config.h);
//                                  without a script key it runs the real node side
// Prints "listening PORT" (scripted) or "listening ADDR:PORT" (config) once
// ready and serves until killed. The config mode logs to standard output and,
// with a static key, first prints "static_public HEX" (the key's public half).
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/rt/runtime.h"
#include "core/net/config/network_config.h"
#include "testing/node/node.h"
#include "node/node_config.h"
#include "node/real_node.h"
#include "tools/log/log.h"

namespace {

int run_config(const std::string& path) {
  auto config = qv::node::load_node_config(path);
  if (!config) {
    std::fprintf(stderr, "bad config: %s\n", config.error().c_str());
    return 2;
  }
  if (config->open_files_limit) {
    const rlimit lim{*config->open_files_limit, *config->open_files_limit};
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
      std::fprintf(stderr, "cannot set open_files_limit\n");
      return 2;
    }
  }
  qv::net::init_global_from_mtu(1500);
  std::string address;
  std::unique_ptr<qv::node::TestNode> scripted;
  std::unique_ptr<qv::node::RealNode> real;
  try {
    if (config->script) {
      auto script = qv::node::parse_node_script(*config->script);
      if (!script) {
        std::fprintf(stderr, "bad script in config\n");
        return 2;
      }
      scripted = std::make_unique<qv::node::TestNode>(std::move(*script), config->listen_port, config->listen_host);
      address = scripted->address();
    } else {
      qv::log::init_logging();
      qv::log::logger().set_log_level(config->log);
      real = std::make_unique<qv::node::RealNode>(*config);
      address = real->address();
      if (config->static_secret) {
        // The public half, for clients (and scripts) that hold only the config.
        const auto pub = qv::crypto::x25519_public(*config->static_secret);
        std::string hex;
        for (uint8_t b : pub) hex += "0123456789abcdef"[b >> 4], hex += "0123456789abcdef"[b & 15];
        std::printf("static_public %s\n", hex.c_str());
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cannot listen: %s\n", e.what());
    return 1;
  }
  std::printf("listening %s\n", address.c_str());
  std::fflush(stdout);
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--config") return run_config(argv[2]);
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: qv_test_node PORT [SCRIPT] | qv_test_node --config FILE\n");
    return 2;
  }
  char* end = nullptr;
  const unsigned long port = std::strtoul(argv[1], &end, 10);
  if (*end != '\0' || port > 65535) {
    std::fprintf(stderr, "bad port: %s\n", argv[1]);
    return 2;
  }
  auto script = qv::node::parse_node_script(argc == 3 ? argv[2] : "");
  if (!script) {
    std::fprintf(stderr, "bad script: %s\n", argv[2]);
    return 2;
  }
  qv::net::init_global_from_mtu(1500);
  qv::node::TestNode node(std::move(*script), static_cast<uint16_t>(port));
  std::printf("listening %u\n", static_cast<unsigned>(node.port()));
  std::fflush(stdout);
  for (;;) ::pause();
}
