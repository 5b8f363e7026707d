/*
 * Implements the application's own commands and the TCP connect timing behind one of them. The
 * handler returns true once it has taken a command, whether that ends in an answer or a rejection,
 * and false for a name it does not know. Some commands answer within the call; others read their
 * arguments there and finish in a spawned task. The latency command goes through
 * measure_node_latency, which has parse_socket_address turn the text into an address before it
 * opens a socket.
 */
#include "app/commands.h"

#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

namespace qv::app {
namespace {

// The number is kept beside the system's text, as in "Connection refused (os error 111)", a form
// the tests compare literally.
std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// Owns one socket descriptor, so each early return in measure_node_latency closes it. A negative
// value from a failed socket() is held but not closed.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Digits only: from_chars takes neither blanks nor a sign here, and the end pointer check refuses
// trailing text. Five characters can still exceed the range, so "65536" passes the length test and
// fails the last comparison.
std::optional<uint16_t> parse_port(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

// Reads the current flags first so that only O_NONBLOCK changes. On failure errno is still that of
// the fcntl call, which the caller turns into its error text.
bool set_nonblocking(int fd, bool on) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  return ::fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) == 0;
}

}  // namespace

std::expected<ParsedSocketAddress, std::string> parse_socket_address(const std::string& text) {
  const std::string kErr = "invalid socket address syntax";
  ParsedSocketAddress out;
  if (!text.empty() && text.front() == '[') {
    // In "[::1]:443" the bracket closes at index 4, so the host is the three characters from index
    // 1 and the port starts at index 6. A colon must follow the bracket directly.
    size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::unexpected(kErr);
    }
    std::string host = text.substr(1, close - 1);
    auto port = parse_port(std::string_view(text).substr(close + 2));
    if (!port || ::inet_pton(AF_INET6, host.c_str(), out.addr) != 1) return std::unexpected(kErr);
    out.family = AF_INET6;
    out.port = *port;
    return out;
  }
  // Splitting at the last colon leaves any earlier one in the host, where the digits-and-dots test
  // refuses it. IPv6 without brackets therefore fails here.
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return std::unexpected(kErr);
  std::string host = text.substr(0, colon);
  auto port = parse_port(std::string_view(text).substr(colon + 1));
  // Dotted quads only: no leading zeros, which some parsers read as octal.
  bool plain = !host.empty() && host.find_first_not_of("0123456789.") == std::string::npos;
  for (size_t i = 0; plain && i < host.size(); ++i) {
    bool start = i == 0 || host[i - 1] == '.';
    if (start && host[i] == '0' && i + 1 < host.size() && host[i + 1] != '.') plain = false;
  }
  if (!port || !plain || ::inet_pton(AF_INET, host.c_str(), out.addr) != 1) return std::unexpected(kErr);
  out.family = AF_INET;
  out.port = *port;
  return out;
}

std::expected<uint64_t, std::string> measure_node_latency(const std::string& ip, uint16_t port,
                                                          std::chrono::milliseconds timeout) {
  // The ip is joined to the port as text, so an IPv6 address must arrive in brackets already. A
  // host name fails in the parser, and no lookup is made.
  auto addr = parse_socket_address(fmt::format("{}:{}", ip, port));
  if (!addr) return std::unexpected(addr.error());
  auto start = std::chrono::steady_clock::now();
  Fd fd(::socket(addr->family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  if (fd.get() < 0) return std::unexpected(os_error(errno));

  sockaddr_storage ss{};
  socklen_t len;
  if (addr->family == AF_INET) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(addr->port);
    // inet_pton wrote the address in network byte order, so it is copied as it stands; only the
    // port needs htons.
    std::memcpy(&sin->sin_addr, addr->addr, 4);
    len = sizeof(sockaddr_in);
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(addr->port);
    std::memcpy(&sin6->sin6_addr, addr->addr, 16);
    len = sizeof(sockaddr_in6);
  }
  // A blocking connect would wait for the system's own limit; in non-blocking mode the wait moves
  // to poll, which takes our timeout.
  if (!set_nonblocking(fd.get(), true)) return std::unexpected(os_error(errno));
  int rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len);
  // Saved at once, because the fcntl calls on the next line may overwrite errno.
  int connect_errno = rc == 0 ? 0 : errno;
  if (!set_nonblocking(fd.get(), false)) return std::unexpected(os_error(errno));
  // EINPROGRESS is the normal result for a connect still under way; other errors are final. With
  // rc 0 the connection is already up and the wait is skipped.
  if (rc != 0 && connect_errno != EINPROGRESS) return std::unexpected(os_error(connect_errno));
  if (rc != 0) {
    pollfd p{fd.get(), POLLOUT, 0};
    int n;
    // A signal can end poll with EINTR, which says nothing about the connection, so the wait is
    // repeated.
    do {
      n = ::poll(&p, 1, static_cast<int>(timeout.count()));
    } while (n < 0 && errno == EINTR);
    if (n == 0) return std::unexpected(std::string("connection timed out"));
    if (n < 0) return std::unexpected(os_error(errno));
    // Linux marks a failed connect writable too: the pending error decides.
    int err = 0;
    socklen_t elen = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &elen) != 0) return std::unexpected(os_error(errno));
    if (err != 0) return std::unexpected(os_error(err));
  }
  // The cast drops the fraction: 12.9 ms gives 12, and a connect faster than one millisecond gives
  // 0.
  auto elapsed = std::chrono::steady_clock::now() - start;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// The release options are captured by value, so the handler keeps its own copy after this function
// returns.
Dispatcher app_command_handler(ReleaseLookupOptions release) {
  return [release](App& app, const Invocation& inv) -> bool {
    const std::string& c = inv.cmd;
    // Task commands read their arguments here and hand the task only the
    // answer: an argument tree is never copied onto another thread.
    if (c == "open_external_url_linux") {
      auto url = arg(inv, "url", read_string);
      // This command only checks its argument: a readable url is answered with null and nothing is
      // opened.
      app.spawn_task([answer = Answer(inv), ok = url.has_value(), error = url ? "" : url.error()] {
        if (!ok) return answer.reject(error);
        answer.resolve(nullptr);
      });
      return true;
    }
    if (c == "is_updatable_linux_bundle") {
      inv.resolve(true);
      return true;
    }
    if (c == "linux_install_type") {
      inv.resolve("other");
      return true;
    }
    if (c == "install_linux_update") {
      // This command is rejected in every case. The text stands unless an argument cannot be read;
      // then the first such key, in the order of the list, supplies the error instead.
      std::string error = "Linux package updates are only available on Linux";
      for (const char* key : {"packageType", "url", "signature", "version"}) {
        auto v = arg(inv, key, read_string);
        if (!v) {
          error = v.error();
          break;
        }
      }
      app.spawn_task([answer = Answer(inv), error = std::move(error)] { answer.reject(error); });
      return true;
    }
    if (c == "android_apk_arch") {
      inv.resolve("x86_64");
      return true;
    }
    if (c == "latest_mobile_release") {
      app.spawn_task([answer = Answer(inv), release] {
        auto r = latest_mobile_release(release);
        if (!r) return answer.reject(r.error());
        answer.resolve_ordered(to_json(*r));
      });
      return true;
    }
    if (c == "measure_node_latency") {
      auto ip = arg(inv, "ip", read_string);
      // The comma expression rejects and still returns true, since a bad argument does not make
      // the command unknown.
      if (!ip) return inv.reject(ip.error()), true;
      // The bound of 65535 is enforced while reading, so the later cast to uint16_t cannot cut the
      // value.
      auto port = arg(inv, "port", [](const Json& v) { return read_unsigned(v, 65535, "u16"); });
      if (!port) return inv.reject(port.error()), true;
      auto ms = measure_node_latency(*ip, static_cast<uint16_t>(*port));
      if (!ms) return inv.reject(ms.error()), true;
      inv.resolve(*ms);
      return true;
    }
    return false;
  };
}

}  // namespace qv::app
