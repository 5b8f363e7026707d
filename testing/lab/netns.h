#pragma once
// Lab fixtures for tests that need the real kernel: a network namespace that
// the test creates, enters and deletes, and a TUN device inside it. Nothing
// here touches the host's own namespace beyond `ip netns add/del` of a
// uniquely named namespace.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::lab {

// Runs a program with its arguments (no shell). Returns its exit status, or
// -1 when it could not be started; `output` receives stdout and stderr.
int run_command(const std::vector<std::string>& argv, std::string* output = nullptr);

// Deletes namespaces named "<prefix><pid>[-...]" (and their /etc/netns
// folders) whose process is gone: a crashed lab run skips its destructors.
void remove_stale_namespaces(std::initializer_list<std::string_view> prefixes);

// Why lab tests cannot run here, or empty when they can (root, /dev/net/tun, ip).
std::string lab_unavailable_reason();

// A network namespace `ip netns add` created under a unique name and entered by
// the calling thread (setns) until destruction, which returns the thread to its
// previous namespace and deletes this one. Sockets and TUN devices the thread
// opens meanwhile live inside it.
class NetNamespace {
 public:
  static std::expected<NetNamespace, std::string> create(std::string_view prefix = "qvlab");
  NetNamespace(NetNamespace&& o) noexcept;
  NetNamespace& operator=(NetNamespace&&) = delete;
  ~NetNamespace();

  const std::string& name() const { return name_; }
  // `ip -n <name> <args...>`; the error text on failure.
  std::expected<void, std::string> ip(std::initializer_list<std::string_view> args) const;
  // Writes a sysctl of this namespace, key with dots ("net.ipv4.ping_group_range").
  std::expected<void, std::string> sysctl(std::string_view key, std::string_view value) const;
  // A link statistic of a device in this namespace ("tx_dropped", "rx_dropped"...).
  std::expected<std::uint64_t, std::string> link_counter(std::string_view dev, std::string_view counter) const;

 private:
  NetNamespace(std::string name, int saved_ns) : name_(std::move(name)), saved_ns_(saved_ns) {}
  std::string name_;
  int saved_ns_ = -1;
};

// A layer-3 TUN device (no packet-information header) in the calling thread's
// current namespace.
class TunDevice {
 public:
  static std::expected<TunDevice, std::string> open(std::string_view name);
  TunDevice(TunDevice&& o) noexcept : fd_(o.fd_), name_(std::move(o.name_)) { o.fd_ = -1; }
  TunDevice& operator=(TunDevice&&) = delete;
  ~TunDevice();

  int fd() const { return fd_; }
  const std::string& name() const { return name_; }
  // One packet, or nothing when none arrives in time.
  std::optional<std::vector<uint8_t>> read(std::chrono::milliseconds timeout) const;
  // The first packet that `match` accepts; others are skipped (the kernel also
  // sends its own MLD and similar traffic into the device).
  std::optional<std::vector<uint8_t>> read_matching(const std::function<bool(std::span<const uint8_t>)>& match,
                                                    std::chrono::milliseconds timeout) const;
  bool write(std::span<const uint8_t> packet) const;

 private:
  TunDevice(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  int fd_ = -1;
  std::string name_;
};

}  // namespace qv::lab
