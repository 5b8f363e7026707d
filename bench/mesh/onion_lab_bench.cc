// The onion route against the direct route through A, in the mesh lab's
// namespaces (made and deleted here; needs root), measured in the same run:
//   onion_lab_bench [--mib N] [--probes N]
// A client with 3 legs to A asks for 3 hops (A -> relay -> exit -> target),
// a second one for none (A -> target: in this lab A also sits on the exit
// segment). Each downloads N MiB from the lab target's HTTP port; then both
// time CONNECT-to-first-byte of small requests, alternating. Prints both
// figures and the ratios onion / direct. bench/mesh/onion_lab.sh runs it
// several times and sums the ratios up.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/rt/rt.h"
#include "bench/node/http_flow.h"
#include "core/net/config/network_config.h"
#include "testing/node/client_rig.h"
#include "testing/node/mesh_lab.h"
#include "testing/target/pattern.h"

namespace {

using namespace qv;
using namespace std::chrono_literals;
using namespace qv::node::mesh_lab;
using Clock = std::chrono::steady_clock;

using Flow = bench::HttpFlow;

Flow run(node::rig::Client& c, const std::string& target, uint64_t bytes) {
  auto r = rt::block_on(bench::tunnel_http_flow(c.muxer(), target, bytes));
  return r;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

int main_inner(uint64_t mib, int probes) {
  auto made = MeshLab::create(true);
  if (!made) {
    std::fprintf(stderr, "lab: %s\n", made.error().c_str());
    return 1;
  }
  auto& lab = **made;
  lab.set_node_program(QV_TEST_NODE_PATH);
  lab.set_target_program(QV_LAB_TARGET_PATH);
  std::array<std::string, kNodes> extra;
  for (auto& e : extra) e = "log = warn\n";
  if (auto e = lab.start_target(); !e.empty()) {
    std::fprintf(stderr, "%s\n", e.c_str());
    return 1;
  }
  if (auto e = lab.start_mesh(extra); !e.empty()) {
    std::fprintf(stderr, "%s\n", e.c_str());
    return 1;
  }
  net::init_global_from_mtu(1500);
  auto options = [&](uint8_t hops) {
    node::rig::ClientOptions o;
    o.static_key = crypto::static_key_from_node_keys(lab.keys(0).node_secret, lab.keys(0).static_public());
    if (hops > 1) o.routing = crypto::RoutingPolicy{crypto::kRouteXHop, hops};
    return o;
  };
  int rc = 0;
  {
    node::rig::Client onion(MeshLab::entry_address(), options(3));
    node::rig::Client direct(MeshLab::entry_address(), options(1));
    const auto until = Clock::now() + 10s;
    while ((onion.legs() < 3 || direct.legs() < 3) && Clock::now() < until) std::this_thread::sleep_for(10ms);
    if (onion.legs() < 3 || direct.legs() < 3) {
      std::fprintf(stderr, "legs did not come up\n");
      return 1;
    }
    const std::string target = std::string(kTargetAddr) + ":" + std::to_string(lab_target::kHttpPort);
    // Warm-up: routes are drawn at random, so enough streams that every
    // relay already holds its pooled sessions to the others.
    for (int i = 0; i < 16; ++i) {
      run(onion, target, 64 << 10);
      run(direct, target, 64 << 10);
    }
    const uint64_t bytes = mib << 20;
    const Flow d = run(direct, target, bytes);
    const Flow o = run(onion, target, bytes);
    std::vector<double> fo, fd;
    for (int i = 0; i < probes; ++i) {
      fd.push_back(run(direct, target, 1000).first_byte_ms);
      fo.push_back(run(onion, target, 1000).first_byte_ms);
    }
    const bool complete = d.body == bytes && o.body == bytes;
    const double gd = d.seconds > 0 ? double(d.body) * 8 / d.seconds / 1e6 : 0;
    const double go = o.seconds > 0 ? double(o.body) * 8 / o.seconds / 1e6 : 0;
    const double md = median(fd), mo = median(fo);
    std::printf("goodput_mbit onion %.1f direct %.1f ratio %.3f\n", go, gd, gd > 0 ? go / gd : 0);
    std::printf("first_byte_ms onion %.2f direct %.2f ratio %.3f\n", mo, md, md > 0 ? mo / md : 0);
    std::printf("complete %s\n", complete ? "yes" : "no");
    if (!complete) rc = 1;
  }
  rt::shutdown();
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t mib = 64;
  int probes = 9;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--mib") {
      mib = std::strtoull(argv[i + 1], nullptr, 10);
    } else if (a == "--probes") {
      probes = std::atoi(argv[i + 1]);
    } else {
      std::fprintf(stderr, "usage: onion_lab_bench [--mib N] [--probes N]\n");
      return 2;
    }
  }
  if (auto why = qv::lab::lab_unavailable_reason(); !why.empty()) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 2;
  }
  return main_inner(mib, probes);
}
