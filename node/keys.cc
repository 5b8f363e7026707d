/*
 * Creates and reads the file that holds a node's X25519 secret. Both ways work on one open
 * descriptor, so the mode checks and changes apply to the very file that is then read or written.
 * The writer leaves what the reader demands: 64 hex digits on a line, in a file with no group or
 * other permission bits. Failures come back as text that starts with or contains the path.
 */
#include "node/keys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/text.h"

namespace qv::node {

std::string lower_hex(const std::array<uint8_t, 32>& b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t v : b) out += kDigits[v >> 4], out += kDigits[v & 15];
  return out;
}

std::expected<crypto::SecretArray<32>, std::string> read_static_key_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected("cannot read " + path + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(path + " is no regular file");
  }
  // One group or other bit is enough to refuse: 0640 fails, while 0600 and 0400 pass.
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    ::close(fd);
    return std::unexpected(path + " is open to others (chmod 600 it)");
  }
  // The read is capped at 4096 bytes, so the key line has to lie within them, after whatever
  // comments come first.
  std::string text(static_cast<size_t>(std::min<off_t>(st.st_size, 4096)), '\0');
  const ssize_t n = ::read(fd, text.data(), text.size());
  ::close(fd);
  if (n < 0) return std::unexpected("cannot read " + path + ": " + std::strerror(errno));
  text.resize(static_cast<size_t>(n));
  std::istringstream in(text);
  for (std::string raw; std::getline(in, raw);) {
    std::string_view line = trim_whitespace(raw);
    // The first line that is neither blank nor a comment decides the outcome; a malformed one is
    // an error and no later line is tried.
    if (line.empty() || line.front() == '#') continue;
    std::array<uint8_t, 32> b{};
    bool ok = line.size() == 64;
    for (size_t i = 0; ok && i < 32; ++i) {
      const int hi = hex_digit_value(line[2 * i]);
      const int lo = hex_digit_value(line[2 * i + 1]);
      ok = hi >= 0 && lo >= 0;
      if (ok) b[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    if (!ok) return std::unexpected(path + " holds no key (64 hex digits)");
    crypto::SecretArray<32> s(b);
    b.fill(0);
    return s;
  }
  return std::unexpected(path + " holds no key (64 hex digits)");
}

std::expected<std::array<uint8_t, 32>, std::string> write_new_static_key_file(const std::string& path,
                                                                             bool overwrite) {
  // O_EXCL lets the kernel refuse an existing file in the same step that creates it, and
  // O_NOFOLLOW refuses a symbolic link as the last path component.
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (overwrite ? O_TRUNC : O_EXCL);
  const int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return std::unexpected(path + " exists (give --force to replace it)");
    return std::unexpected("cannot write " + path + ": " + std::strerror(errno));
  }
  // A file that was there keeps its mode through O_TRUNC.
  if (::fchmod(fd, 0600) != 0) {
    ::close(fd);
    return std::unexpected("cannot write " + path + ": " + std::strerror(errno));
  }
  auto pair = crypto::x25519_generate();
  std::array<uint8_t, 32> raw = pair.secret.array();
  std::string text = lower_hex(raw) + "\n";
  raw.fill(0);
  // A short write counts as failure, since part of a key is no key.
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  std::fill(text.begin(), text.end(), '\0');
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  if (!written || !synced) return std::unexpected("cannot write " + path);
  return pair.public_key;
}

}  // namespace qv::node
