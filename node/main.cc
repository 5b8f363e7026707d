// quillvane-node: the node program.
//   quillvane-node --config FILE
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "base/rt/runtime.h"
#include "core/net/config/network_config.h"
#include "node/node_config.h"
#include "node/real_node.h"
#include "tools/log/log.h"

int main(int argc, char** argv) {
  if (argc != 3 || std::string(argv[1]) != "--config") {
    std::fprintf(stderr, "usage: quillvane-node --config FILE\n");
    return 2;
  }
  auto config = qv::node::load_node_config(argv[2]);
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
  qv::log::init_logging();
  qv::log::logger().set_log_level(config->log);
  std::unique_ptr<qv::node::RealNode> node;
  try {
    node = std::make_unique<qv::node::RealNode>(*config);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cannot listen: %s\n", e.what());
    return 1;
  }
  std::printf("listening %s\n", node->address().c_str());
  std::fflush(stdout);
  for (;;) ::pause();
}
