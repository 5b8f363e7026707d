// The test node as a program of its own, so a test can kill it for real:
//   qv_test_node PORT [SCRIPT]     the scripted node on 127.0.0.1:PORT (0: any)
//   qv_test_node --config FILE     the product node (quillvane-node --config FILE)
// Prints "listening PORT" (scripted) or "listening ADDR:PORT" (config) once
// ready. The config mode logs to standard output and, with a static key,
// first prints "static_public HEX" (the key's public half).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/rt/runtime.h"
#include "core/net/config/network_config.h"
#include "testing/node/node.h"
#include "node/program.h"

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--config") return qv::node::node_main(argc, argv);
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
