/*
 * Runs small loopback servers on background threads: TCP and UDP echo, and a listener that
 * accepts, counts and closes. Each constructor binds a kernel-chosen port, reads it back and
 * starts its thread, so the port is known once construction ends. The TCP server blocks in accept
 * and is woken by shutting its socket down, while the other two poll with a short timeout and
 * check a stop flag.
 */
#include "testing/echo/echo_servers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "testing/legpair/legpair.h"

namespace qv::testing {

namespace {
// Returns the open socket and writes its port, in host order, to `port`; the caller owns the
// descriptor.
int listen_loopback(int type, uint16_t& port) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  if (type == SOCK_STREAM) ::listen(fd, 64);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}
}  // namespace

TcpEchoServer::TcpEchoServer(std::optional<size_t> close_after) {
  fd_ = listen_loopback(SOCK_STREAM, port_);
  th_ = std::thread([this, close_after] {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      // The destructor's shutdown makes the blocked accept fail, which ends this thread.
      if (c < 0) return;
      accepted_.fetch_add(1);
      // Detached, so the destructor does not wait for it. It captures the socket and the option by
      // value and never touches the server object, which may be gone before the connection ends.
      std::thread([c, close_after] {
        if (close_after) {
          Bytes b = legpair::pattern_bytes(7, 0, *close_after);
          for (size_t off = 0; off < b.size();) {
            // A send may take only part of the data, hence the offset. MSG_NOSIGNAL turns a
            // vanished peer into an error return; otherwise SIGPIPE could end the test process.
            const ssize_t w = ::send(c, b.data() + off, b.size() - off, MSG_NOSIGNAL);
            if (w <= 0) break;
            off += static_cast<size_t>(w);
          }
          ::close(c);
          return;
        }
        std::vector<char> buf(1 << 16);
        for (;;) {
          const ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
          if (n <= 0) break;
          for (ssize_t off = 0; off < n;) {
            const ssize_t w = ::send(c, buf.data() + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
            if (w <= 0) break;
            off += w;
          }
        }
        ::close(c);
      }).detach();
    }
  });
}

TcpEchoServer::~TcpEchoServer() {
  ::shutdown(fd_, SHUT_RDWR);
  ::close(fd_);
  th_.join();
}

UdpEchoServer::UdpEchoServer() {
  fd_ = listen_loopback(SOCK_DGRAM, port_);
  // Asks for a 1 MiB receive buffer, so a burst is less likely to be dropped while the single
  // thread echoes; the kernel may grant less.
  int big = 1 << 20;
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  th_ = std::thread([this] {
    std::vector<uint8_t> buf(65536);
    while (!stop_.load()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      // Zero is a valid empty datagram and is echoed too; only errors are skipped.
      if (n < 0) continue;
      ::sendto(fd_, buf.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  });
}

UdpEchoServer::~UdpEchoServer() {
  stop_.store(true);
  th_.join();
  ::close(fd_);
}

CountingListener::CountingListener(std::string address) : address_(std::move(address)) {
  // Non-blocking: a connect reset between poll and accept must not stall the thread.
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, address_.c_str(), &a.sin_addr);
  socklen_t len = sizeof a;
  // On failure the port stays 0 and no thread starts, which is why the destructor tests whether
  // the thread is joinable.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 16) != 0) return;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  th_ = std::thread([this] {
    while (!stop_.load()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        accepted_.fetch_add(1);
        ::close(c);
      }
    }
  });
}

CountingListener::~CountingListener() {
  stop_.store(true);
  if (th_.joinable()) th_.join();
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace qv::testing
