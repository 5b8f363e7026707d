#pragma once
// The system resolver pointed into the tunnel and back: systemd-resolved's
// per-link DNS on the adapter with the catch-all routing domain where
// resolved answers for the machine, else the resolver file itself, whose
// previous form is handed back to be kept until the restore.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/route/command.h"

namespace qv::route {

inline constexpr std::string_view kResolverFile = "/etc/resolv.conf";
inline constexpr std::string_view kResolvedRuntimeDir = "/run/systemd/resolve";
// A resolver file larger than this is no resolver file: it is not taken.
inline constexpr size_t kResolverFileMax = 64 * 1024;

// resolved held the machine's DNS: only the adapter's link was set.
struct ResolvedLinkDns {
  bool operator==(const ResolvedLinkDns&) const = default;
};

// The resolver file as it was.
struct ResolverFileDns {
  enum class Kind : uint8_t { Missing, Symlink, File };
  Kind kind = Kind::File;
  std::string previous;  // the link's target, or the file's text
  uint32_t mode = 0644;
  bool operator==(const ResolverFileDns&) const = default;
};

using DnsChange = std::variant<ResolvedLinkDns, ResolverFileDns>;

// What the resolver file holds while the tunnel is up.
std::string resolver_file_text(std::string_view server);

// resolvectl calls that give the link the server and the catch-all domain "~.",
// so every name goes to it; and the one that drops them again.
std::vector<std::vector<std::string>> resolved_point_argvs(std::string_view link, std::string_view server);
std::vector<std::string> resolved_revert_argv(std::string_view link);

// resolved answers for the machine when it runs and the resolver file (read
// through a link) lists its stub addresses and no other server. A link into
// resolved's folder is not enough: its uplink list (resolv.conf there) names
// the network's own servers, which the C library then asks directly.
bool resolved_manages(bool resolved_running, std::string_view text);

class SystemDns {
 public:
  virtual ~SystemDns() = default;
  // How the resolver is set now, to be kept before anything changes.
  virtual std::expected<DnsChange, std::string> inspect(std::string_view server) = 0;
  virtual std::expected<void, std::string> point(const DnsChange& how, std::string_view server) = 0;
  // Best effort: a resolver file that no longer holds what point() wrote was
  // changed by someone else since and stays as it is.
  virtual void restore(const DnsChange& saved, std::string_view server) = 0;
};

using ProgramRunner = std::function<std::expected<ProgramResult, std::string>(const std::vector<std::string>&)>;

struct LinuxDnsPaths {
  std::string resolver_file = std::string(kResolverFile);
  std::string resolved_dir = std::string(kResolvedRuntimeDir);
  std::string link = "quil0";
};

class LinuxSystemDns : public SystemDns {
 public:
  using Paths = LinuxDnsPaths;
  explicit LinuxSystemDns(Paths paths = {}, ProgramRunner runner = nullptr);

  std::expected<DnsChange, std::string> inspect(std::string_view server) override;
  std::expected<void, std::string> point(const DnsChange& how, std::string_view server) override;
  void restore(const DnsChange& saved, std::string_view server) override;

 private:
  std::expected<void, std::string> run(const std::vector<std::string>& argv);
  Paths paths_;
  ProgramRunner runner_;
};

}  // namespace qv::route
