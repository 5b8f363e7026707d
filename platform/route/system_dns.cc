/*
 * Points the machine's DNS into the tunnel and hands it back, either through resolvectl or by
 * swapping the resolver file. inspect() comes first: it changes nothing and returns a DnsChange
 * that both picks the way and holds the previous state. point() and restore() work from that
 * record, so the caller keeps it in between; the object holds just its paths and runner. The
 * server text must stay the same throughout, because a file counts as the tunnel's own when it
 * equals resolver_file_text(server) byte for byte. New files and links are made under a temporary
 * name and renamed into place, except on a mount point.
 */
#include "platform/route/system_dns.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tools/log/log.h"

namespace qv::route {
namespace {

constexpr std::string_view kDnsTarget = "quillvane_client::tun::routing";

// Takes the error number as an argument because some callers clean up first: replace_file()
// unlinks its temporary file between the failed rename and the message, which may overwrite errno.
std::string errno_text(std::string_view what, const std::string& path, int err) {
  return fmt::format("{} {}: {}", what, path, std::strerror(err));
}

struct FileNow {
  bool exists = false;
  bool symlink = false;
  std::string target;  // of a link
  std::string text;    // through a link too; empty when it leads nowhere
  uint32_t mode = 0644;
};

// Reads at most kResolverFileMax bytes from fd; more is an error.
std::expected<std::string, std::string> read_capped(int fd, const std::string& path) {
  std::string text;
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text("cannot read", path, errno));
    }
    if (n == 0) return text;
    text.append(buf, static_cast<size_t>(n));
    // Checked after the append: exactly 65536 bytes pass, 65537 fail, and a file that keeps
    // growing costs at most one 4096-byte chunk beyond the cap.
    if (text.size() > kResolverFileMax) return std::unexpected(fmt::format("{} is larger than {} bytes", path, kResolverFileMax));
  }
}

// A missing path is a result (exists stays false), not an error. An unreadable regular file is an
// error, since its text could not be given back; an unreadable link target merely leaves text
// empty, because the target string is enough to restore the link.
std::expected<FileNow, std::string> look(const std::string& path) {
  FileNow now;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return now;
    return std::unexpected(errno_text("cannot look at", path, errno));
  }
  now.exists = true;
  now.mode = st.st_mode & 07777;
  if (S_ISLNK(st.st_mode)) {
    now.symlink = true;
    std::error_code ec;
    now.target = std::filesystem::read_symlink(path, ec).string();
    if (ec) return std::unexpected(fmt::format("cannot read the link {}: {}", path, ec.message()));
    // O_NONBLOCK keeps the open from hanging when the link leads to a FIFO without a writer; the
    // fstat below then lets only a regular file be read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) {
      struct stat t {};
      if (::fstat(fd, &t) == 0 && S_ISREG(t.st_mode)) {
        if (auto text = read_capped(fd, path)) now.text = std::move(*text);
      }
      ::close(fd);
    }
    return now;
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(fmt::format("{} is not a regular file", path));
  // O_NOFOLLOW makes the open fail if the path has become a link since the lstat above.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::unexpected(errno_text("cannot open", path, errno));
  auto text = read_capped(fd, path);
  ::close(fd);
  if (!text) return std::unexpected(text.error());
  now.text = std::move(*text);
  return now;
}

// The same folder keeps the rename on one filesystem. /etc/resolv.conf gives
// /etc/.resolv.conf.quillvane; the name is fixed, so the next replacement removes one left behind
// by a crash.
std::string temp_beside(const std::string& path) {
  const std::filesystem::path p(path);
  return (p.parent_path() / ("." + p.filename().string() + ".quillvane")).string();
}

std::expected<void, std::string> write_all(int fd, std::string_view text, const std::string& path) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text("cannot write", path, errno));
    }
    done += static_cast<size_t>(n);
  }
  // Synced before the caller's rename, so that after a power cut the path does not name a file
  // whose data never reached the disk.
  if (::fsync(fd) != 0) return std::unexpected(errno_text("cannot sync", path, errno));
  return {};
}

// Over the path itself: only for a mount point, which cannot be renamed over
// (as `ip netns exec` and the labs bind-mount a namespace's resolver file).
std::expected<void, std::string> write_in_place(const std::string& path, std::string_view text) {
  // Truncating keeps the inode, and with it the mount and the file's mode. Without O_CREAT, a path
  // that has vanished is an error.
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(errno_text("cannot open", path, errno));
  auto r = write_all(fd, text, path);
  ::close(fd);
  return r;
}

// A file bind-mounted over the path (a namespace's own resolver file) sits
// on another mount than its folder.
bool mount_point(const std::string& path) {
  struct statx self {}, dir {};
  const std::string parent = std::filesystem::path(path).parent_path().string();
  // A failed statx, as for a missing file, answers no. replace_file() then tries the rename, and
  // EBUSY still leads it to the in-place write.
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &self) != 0 ||
      ::statx(AT_FDCWD, parent.empty() ? "." : parent.c_str(), 0, STATX_MNT_ID, &dir) != 0) {
    return false;
  }
  // stx_mask tells which fields the kernel filled in; without the bit on both sides the two ids
  // mean nothing.
  return (self.stx_mask & STATX_MNT_ID) && (dir.stx_mask & STATX_MNT_ID) && self.stx_mnt_id != dir.stx_mnt_id;
}

// A new file renamed over the path, so readers see the old or the new text;
// a mount point cannot be renamed over and is written in place (nothing is
// then made in the folder, which belongs to the machine outside).
std::expected<void, std::string> replace_file(const std::string& path, std::string_view text, uint32_t mode) {
  if (mount_point(path)) return write_in_place(path, text);
  const std::string tmp = temp_beside(path);
  ::unlink(tmp.c_str());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(errno_text("cannot create", tmp, errno));
  auto written = write_all(fd, text, tmp);
  // fchmod ignores the umask, so a saved 0640 comes back as 0640. Until then the file is 0600, and
  // nobody else can open it half written. Masking with 0777 drops the set-id and sticky bits that
  // look() records.
  if (written && ::fchmod(fd, static_cast<mode_t>(mode & 0777)) != 0) written = std::unexpected(errno_text("cannot chmod", tmp, errno));
  ::close(fd);
  if (!written) {
    ::unlink(tmp.c_str());
    return written;
  }
  if (::rename(tmp.c_str(), path.c_str()) == 0) return {};
  const int err = errno;
  ::unlink(tmp.c_str());
  if (err == EBUSY) return write_in_place(path, text);
  return std::unexpected(errno_text("cannot replace", path, err));
}

// symlink() cannot overwrite an existing path, so the link is made beside it and renamed over it,
// and the path is never absent. The target is written back as stored: relative stays relative, and
// a link that led nowhere is restored too.
std::expected<void, std::string> replace_with_symlink(const std::string& path, const std::string& target) {
  const std::string tmp = temp_beside(path);
  ::unlink(tmp.c_str());
  if (::symlink(target.c_str(), tmp.c_str()) != 0) return std::unexpected(errno_text("cannot create", tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) == 0) return {};
  const int err = errno;
  ::unlink(tmp.c_str());
  return std::unexpected(errno_text("cannot replace", path, err));
}

// As strict as the JSON writer that keeps the saved copy.
bool valid_utf8(std::string_view s) {
  // dump() throws on invalid UTF-8 under its default error handler; the text it returns is not
  // needed.
  try {
    (void)nlohmann::json(std::string(s)).dump();
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

std::string_view trim_blank(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

// Also serves as the mark of ownership: inspect() refuses a file with this text and restore()
// touches no other. After a change of wording, files written before it are no longer recognised.
std::string resolver_file_text(std::string_view server) {
  return fmt::format(
      "# Written by Quillvane while the tunnel is up; the previous file comes back when it stops.\n"
      "nameserver {}\n",
      server);
}

std::vector<std::vector<std::string>> resolved_point_argvs(std::string_view link, std::string_view server) {
  return {{"resolvectl", "dns", std::string(link), std::string(server)},
          {"resolvectl", "domain", std::string(link), "~."}};
}

std::vector<std::string> resolved_revert_argv(std::string_view link) {
  return {"resolvectl", "revert", std::string(link)};
}

// The first server that is not a stub address settles it as false, whatever else is listed. No
// nameserver line at all, as in "options edns0", is false too, since stub_only is never set.
bool resolved_manages(bool resolved_running, std::string_view text) {
  if (!resolved_running) return false;
  bool stub_only = false;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = trim_blank(text.substr(start, nl - start));
    start = nl + 1;
    if (!line.starts_with("nameserver")) continue;
    line = trim_blank(line.substr(10));
    if (line != "127.0.0.53" && line != "127.0.0.54") return false;
    stub_only = true;
  }
  return stub_only;
}

LinuxSystemDns::LinuxSystemDns(Paths paths, ProgramRunner runner) : paths_(std::move(paths)), runner_(std::move(runner)) {
  if (!runner_) runner_ = [](const std::vector<std::string>& argv) { return run_program(argv); };
}

std::expected<void, std::string> LinuxSystemDns::run(const std::vector<std::string>& argv) {
  auto r = runner_(argv);
  if (!r) return std::unexpected(r.error());
  if (r->success()) return {};
  std::string joined;
  for (const auto& a : argv) joined += (joined.empty() ? "" : " ") + a;
  return std::unexpected(fmt::format("Command failed: {} with status {}", joined, describe_status(*r)));
}

std::expected<DnsChange, std::string> LinuxSystemDns::inspect(std::string_view server) {
  auto now = look(paths_.resolver_file);
  if (!now) return std::unexpected(now.error());
  std::error_code ec;
  // Either file in resolved's folder counts as running. The error_code overload turns a failed
  // check into false instead of an exception.
  const bool running = std::filesystem::exists(std::filesystem::path(paths_.resolved_dir) / "io.systemd.Resolve", ec) ||
                       std::filesystem::exists(std::filesystem::path(paths_.resolved_dir) / "stub-resolv.conf", ec);
  if (now->exists && resolved_manages(running, now->text)) {
    return ResolvedLinkDns{};
  }
  if (!now->exists) return ResolverFileDns{ResolverFileDns::Kind::Missing, {}, 0644};
  // Returned before the text checks below, because just the target is kept; restore() does not use
  // the mode for a link.
  if (now->symlink) return ResolverFileDns{ResolverFileDns::Kind::Symlink, now->target, 0777};
  // Kept as the previous file it would be handed back at the stop.
  if (now->text == resolver_file_text(server)) {
    return std::unexpected(fmt::format("{} already points into the tunnel", paths_.resolver_file));
  }
  // The saved copy is kept as text; a file that is not would not come back whole.
  if (!valid_utf8(now->text)) return std::unexpected(fmt::format("{} is not UTF-8 text", paths_.resolver_file));
  return ResolverFileDns{ResolverFileDns::Kind::File, now->text, now->mode};
}

std::expected<void, std::string> LinuxSystemDns::point(const DnsChange& how, std::string_view server) {
  if (std::holds_alternative<ResolvedLinkDns>(how)) {
    for (const auto& argv : resolved_point_argvs(paths_.link, server)) {
      if (auto r = run(argv); !r) return r;
    }
    return {};
  }
  // The rename replaces a link itself, so the file it pointed to keeps its contents.
  return replace_file(paths_.resolver_file, resolver_file_text(server), 0644);
}

void LinuxSystemDns::restore(const DnsChange& saved, std::string_view server) {
  if (std::holds_alternative<ResolvedLinkDns>(saved)) {
    // The link is gone with the adapter after a crash; then there is nothing to revert.
    (void)run(resolved_revert_argv(paths_.link));
    return;
  }
  const auto& file = std::get<ResolverFileDns>(saved);
  auto now = look(paths_.resolver_file);
  if (!now) {
    QV_WARN(kDnsTarget, fmt::format("Resolver file not restored: {}", now.error()));
    return;
  }
  // Anything but the exact text point() wrote belongs to someone else by now. This also makes a
  // second restore() harmless: after the first, the path no longer holds that text.
  if (!now->exists || now->symlink || now->text != resolver_file_text(server)) {
    QV_WARN(kDnsTarget, fmt::format("Resolver file {} was changed while the tunnel was up; left as it is",
                                    paths_.resolver_file));
    return;
  }
  std::expected<void, std::string> r;
  switch (file.kind) {
    case ResolverFileDns::Kind::Missing:
      if (::unlink(paths_.resolver_file.c_str()) != 0) r = std::unexpected(errno_text("cannot remove", paths_.resolver_file, errno));
      break;
    case ResolverFileDns::Kind::Symlink:
      r = replace_with_symlink(paths_.resolver_file, file.previous);
      break;
    case ResolverFileDns::Kind::File:
      r = replace_file(paths_.resolver_file, file.previous, file.mode);
      break;
  }
  if (!r) QV_WARN(kDnsTarget, fmt::format("Resolver file not restored: {}", r.error()));
}

}  // namespace qv::route
