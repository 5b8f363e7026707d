#pragma once
// The mesh lab: five node programs A to E, each in a namespace of its own,
// the test process in a client namespace, and a target namespace with the
// kernel TCP and UDP targets. Every namespace carries the pid in its name and
// goes with the MeshLab.
//
//   client 10.78.0.1 --- 10.78.0.2 A                 (veth pair)
//   mesh segment 10.78.1.0/24: A .1, B .2, C .3, D .4, E .5
//   exit segment 10.78.2.0/24: B .2, C .3, D .4, E .5, target .100
//
// The two segments are bridges in a hub namespace, each node joined to them
// by its own veth pairs. Only the exits B to E sit on the exit segment, so only
// they reach the targets (unless `entry_reaches_targets`, the benches'
// direct baseline, puts A there too as .1).

#include <array>
#include <cstdio>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/crypto/primitives.h"
#include "core/net/mesh/onion.h"
#include "testing/lab/netns.h"
#include "testing/node/lab_rig.h"

namespace qv::node::mesh_lab {

using namespace std::chrono_literals;
using lab_rig::LabProcess;
using lab_rig::TempFile;

inline constexpr int kNodes = 5;  // A..E
inline constexpr uint16_t kNodePort = 8443;
inline constexpr const char* kClientAddr = "10.78.0.1";
inline constexpr const char* kEntryClientSide = "10.78.0.2";
inline constexpr const char* kTargetAddr = "10.78.2.100";
inline constexpr const char* kMeshSecret = "lab-mesh-secret";
inline constexpr const char* kToken = "lab-token";

inline char letter(int i) { return static_cast<char>('a' + i); }
inline std::string mesh_name(int i) { return std::string("node-") + letter(i); }
inline std::string mesh_addr(int i) { return "10.78.1." + std::to_string(i + 1); }
inline std::string exit_addr(int i) { return "10.78.2." + std::to_string(i + 1); }

inline std::string hex(std::span<const uint8_t> b) {
  static constexpr char d[] = "0123456789abcdef";
  std::string out;
  for (uint8_t x : b) {
    out += d[x >> 4];
    out += d[x & 15];
  }
  return out;
}

// One node's identity: its static key (which also opens the capsules sealed
// to it), the secret its clients and peers share with it, and its node id.
struct NodeKeys {
  crypto::SecretArray<32> static_secret = crypto::x25519_generate().secret;
  crypto::SecretArray<32> node_secret = crypto::x25519_generate().secret;
  std::array<uint8_t, 16> node_id{};
  crypto::SecretArray<32> directory_seed = crypto::x25519_generate().secret;  // signs its descriptor
  std::array<uint8_t, 32> static_public() const { return crypto::x25519_public(static_secret); }
};

inline bool run_ok(const std::vector<std::string>& argv, std::string* err) {
  std::string out;
  if (lab::run_command(argv, &out) == 0) return true;
  if (err) {
    *err = "";
    for (const auto& a : argv) *err += a + " ";
    *err += ": " + out;
  }
  return false;
}

class MeshLab {
 public:
  // Made before anything starts the runtime: the calling thread ends inside
  // the client namespace, so runtime workers it starts later live there.
  static std::expected<std::unique_ptr<MeshLab>, std::string> create(bool entry_reaches_targets = false) {
    remove_stale();
    auto lab = std::unique_ptr<MeshLab>(new MeshLab());
    std::string err;
    if (!lab->build(entry_reaches_targets, err)) return std::unexpected(err);
    return lab;
  }
  ~MeshLab() {
    for (auto& p : procs_) p.reset();
    target_.reset();
    // Reverse order of creation: the thread returns to where it was.
    client_.reset();
    for (int i = kNodes - 1; i >= 0; --i) nodes_[i].reset();
    target_ns_.reset();
    hub_.reset();
  }
  MeshLab(const MeshLab&) = delete;
  MeshLab& operator=(const MeshLab&) = delete;

  const std::string& node_ns(int i) const { return nodes_[i]->name(); }
  const std::string& target_ns() const { return target_ns_->name(); }
  const NodeKeys& keys(int i) const { return keys_[i]; }
  std::string swarm_secret_hex() const { return hex(swarm_.array()); }
  // Node i as its peers' configs name it.
  mesh::MeshPeer peer(int i) const {
    return mesh::MeshPeer{.name = mesh_name(i), .host = mesh_addr(i), .server_name = mesh_addr(i),
                          .node_secret = hex(keys_[i].node_secret.array()),
                          .node_public_key = hex(keys_[i].static_public()), .port = kNodePort};
  }
  // The "mesh4:" credential of a swarm member with node id `id`.
  std::string mesh4_credential(const std::array<uint8_t, 16>& id) const {
    std::string info = "node-secret:";
    info.append(reinterpret_cast<const char*>(id.data()), id.size());
    const std::string_view salt = "quvo-swarm-v1";
    std::array<uint8_t, 32> derived{};
    crypto::hkdf({reinterpret_cast<const uint8_t*>(salt.data()), salt.size()}, swarm_.view(),
                 {reinterpret_cast<const uint8_t*>(info.data()), info.size()}, derived);
    return "mesh4:" + hex(id) + ":" + hex(derived);
  }

  // A's address as the client dials it.
  static std::string entry_address() { return std::string(kEntryClientSide) + ":" + std::to_string(kNodePort); }

  // The config of node i with `peers` as its mesh peers and `extra` lines.
  std::string config(int i, const std::vector<int>& peers, const std::string& extra) const {
    const NodeKeys& k = keys_[i];
    std::string c = "listen = 0.0.0.0:" + std::to_string(kNodePort) + "\n" +
                    "static_secret = " + hex(k.static_secret.array()) + "\n" +
                    "node_secret = " + hex(k.node_secret.array()) + "\n" +
                    "onion_secret = " + hex(k.static_secret.array()) + "\n" +
                    "token = " + kToken + "\nallow_local_targets = true\n" +
                    "mesh_name = " + mesh_name(i) + "\nmesh_secret = " + kMeshSecret + "\n" +
                    "node_id = " + hex(k.node_id) + "\n" + "swarm_secret = " + swarm_secret_hex() + "\n" +
                    "directory_seed = " + hex(k.directory_seed.array()) + "\n";
    for (int p : peers) {
      c += "mesh_peer = " + mesh_name(p) + " " + mesh_addr(p) + ":" + std::to_string(kNodePort) + " " +
           hex(keys_[p].node_secret.array()) + " " + hex(keys_[p].static_public()) + "\n";
    }
    return c + extra;
  }

  // The mesh's usual node: every other node of B to E is its mesh peer (A is
  // nobody's peer: it only opens routes), and `extra` lines on top.
  std::string mesh_config(int i, const std::string& extra = "") const {
    std::vector<int> peers;
    for (int p = 1; p < kNodes; ++p)
      if (p != i) peers.push_back(p);
    return config(i, peers, extra);
  }
  // Starts B to E, then A (the exits first, so A finds its peers up); empty
  // on success.
  std::string start_mesh(const std::array<std::string, kNodes>& extra = {}) {
    for (int i : {1, 2, 3, 4, 0}) {
      if (auto e = start(i, mesh_config(i, extra[i])); !e.empty()) return e;
    }
    return {};
  }

  // Starts node i (killing a running one first); empty on success, else why
  // it did not come up.
  std::string start(int i, const std::string& config_text) {
    stop(i);
    configs_[i] = std::make_unique<TempFile>(config_text);
    procs_[i] = std::make_unique<LabProcess>(node_ns(i), in_lab(node_program_, {"--config", configs_[i]->path()}));
    if (!procs_[i]->started()) return "node " + mesh_name(i) + " could not be started";
    if (!procs_[i]->wait_line("listening ", 10s)) return "node " + mesh_name(i) + " did not start";
    return {};
  }
  void stop(int i) {
    if (procs_[i]) procs_[i]->kill();
  }
  void stop_all() {
    for (int i = 0; i < kNodes; ++i) {
      if (procs_[i]) procs_[i]->kill();
    }
  }
  LabProcess& node(int i) { return *procs_[i]; }
  bool running(int i) const { return procs_[i] && procs_[i]->started(); }

  // The node's log lines that hold every needle.
  std::vector<std::string> lines(int i, std::initializer_list<std::string> needles) const {
    std::vector<std::string> out;
    if (!procs_[i]) return out;
    for (const auto& l : procs_[i]->lines_with(*needles.begin())) {
      bool all = true;
      for (const auto& n : needles) all = all && l.find(n) != std::string::npos;
      if (all) out.push_back(l);
    }
    return out;
  }
  // Waits until a line of node i holds every needle.
  std::optional<std::string> wait_for(int i, std::initializer_list<std::string> needles,
                                      std::chrono::milliseconds wait) const {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      auto found = lines(i, needles);
      if (!found.empty()) return found.front();
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(50ms);
    }
  }
  std::string dump(int i, const std::string& needle = "") const {
    std::string out = "--- " + mesh_name(i) + "\n";
    if (!procs_[i]) return out;
    for (const auto& l : procs_[i]->lines_with(needle)) out += l + "\n";
    return out;
  }

  // The kernel of node i answers its TCP connects to `port` of the targets
  // with a reset, as a target that refuses would.
  std::string refuse_target_tcp(int i, uint16_t port) {
    std::string err;
    run_ok({"ip", "netns", "exec", node_ns(i), "iptables", "-A", "OUTPUT", "-p", "tcp", "-d", kTargetAddr, "--dport",
            std::to_string(port), "-j", "REJECT", "--reject-with", "tcp-reset"},
           &err);
    return err;
  }
  // Node `from` can no longer open connections to node `to`'s mesh address.
  std::string block_peer(int from, int to) {
    std::string err;
    run_ok({"ip", "netns", "exec", node_ns(from), "iptables", "-A", "OUTPUT", "-p", "tcp", "-d", mesh_addr(to), "-j",
            "REJECT", "--reject-with", "tcp-reset"},
           &err);
    return err;
  }
  void clear_refusals() {
    for (int i = 0; i < kNodes; ++i) lab::run_command({"ip", "netns", "exec", node_ns(i), "iptables", "-F", "OUTPUT"});
  }

  void set_node_program(std::string path) { node_program_ = std::move(path); }
  void set_target_program(std::string path) { target_program_ = std::move(path); }

  // The kernel targets on the exit segment (TCP and UDP echo, HTTP).
  std::string start_target() {
    target_ = std::make_unique<LabProcess>(target_ns(), in_lab(target_program_, {kTargetAddr}));
    if (!target_->started() || !target_->wait_line("ready", 10s)) return "target program did not start";
    return {};
  }

  // A lab program's command line: it dies with the test process, even when
  // a crash skips every destructor.
  static std::vector<std::string> in_lab(const std::string& program, std::vector<std::string> args) {
    std::vector<std::string> argv = {"setpriv", "--pdeathsig", "KILL", program};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  // Namespaces of lab runs whose process is gone (a crash skips destructors).
  static void remove_stale() {
    lab::remove_stale_namespaces({"qvmnode0-", "qvmnode1-", "qvmnode2-", "qvmnode3-", "qvmnode4-", "qvmhub-",
                                  "qvmtarget-", "qvmclient-"});
  }

 private:
  MeshLab() {
    for (int i = 0; i < kNodes; ++i) {
      keys_[i].node_id.fill(0);
      keys_[i].node_id[0] = 0xa0;
      keys_[i].node_id[15] = static_cast<uint8_t>(i + 1);
    }
  }

  bool build(bool entry_reaches_targets, std::string& err) {
    auto make = [&](const char* prefix, std::optional<lab::NetNamespace>& slot) {
      auto ns = lab::NetNamespace::create(prefix);
      if (!ns) {
        err = ns.error();
        return false;
      }
      slot.emplace(std::move(*ns));
      return true;
    };
    if (!make("qvmhub", hub_) || !make("qvmtarget", target_ns_)) return false;
    for (int i = 0; i < kNodes; ++i) {
      if (!make((std::string("qvmnode") + letter(i)).c_str(), nodes_[i])) return false;
    }
    if (!make("qvmclient", client_)) return false;

    const std::string hub = hub_->name();
    std::vector<std::vector<std::string>> steps;
    auto ip = [&](const std::string& ns, std::vector<std::string> args) {
      std::vector<std::string> a = {"ip", "-n", ns};
      a.insert(a.end(), args.begin(), args.end());
      steps.push_back(std::move(a));
    };
    for (const char* br : {"brmesh", "brexit"}) {
      ip(hub, {"link", "add", br, "type", "bridge"});
      ip(hub, {"link", "set", br, "up"});
    }
    // A node's leg of a segment: DEV in the node, its peer in the hub's bridge.
    auto join = [&](const std::string& ns, const std::string& dev, const std::string& hub_dev, const char* br,
                    const std::string& addr) {
      ip(ns, {"link", "add", dev, "type", "veth", "peer", "name", hub_dev, "netns", hub});
      ip(hub, {"link", "set", hub_dev, "master", br, "up"});
      ip(ns, {"addr", "add", addr + "/24", "dev", dev});
      ip(ns, {"link", "set", dev, "up"});
    };
    for (int i = 0; i < kNodes; ++i) {
      join(node_ns(i), "mesh0", std::string("hm") + letter(i), "brmesh", mesh_addr(i));
      if (i > 0 || entry_reaches_targets) {
        join(node_ns(i), "exit0", std::string("hx") + letter(i), "brexit", exit_addr(i));
      }
    }
    join(target_ns(), "t0", "hxt", "brexit", kTargetAddr);
    ip(client_->name(), {"link", "add", "c0", "type", "veth", "peer", "name", "a0", "netns", node_ns(0)});
    ip(client_->name(), {"addr", "add", std::string(kClientAddr) + "/24", "dev", "c0"});
    ip(node_ns(0), {"addr", "add", std::string(kEntryClientSide) + "/24", "dev", "a0"});
    ip(client_->name(), {"link", "set", "c0", "up"});
    ip(node_ns(0), {"link", "set", "a0", "up"});
    for (auto& s : steps) {
      if (!run_ok(s, &err)) return false;
    }
    return true;
  }

  std::optional<lab::NetNamespace> hub_, target_ns_, client_;
  std::array<std::optional<lab::NetNamespace>, kNodes> nodes_;
  std::array<NodeKeys, kNodes> keys_;
  crypto::SecretArray<32> swarm_ = crypto::x25519_generate().secret;
  std::array<std::unique_ptr<TempFile>, kNodes> configs_;
  std::array<std::unique_ptr<LabProcess>, kNodes> procs_;
  std::unique_ptr<LabProcess> target_;
  std::string node_program_;
  std::string target_program_;
};

}  // namespace qv::node::mesh_lab
