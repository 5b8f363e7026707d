// The lab's target host, run inside a test's namespace:
//   qv_lab_target ADDR
// TCP echo on ADDR:7000, UDP echo on ADDR:7001, a UDP port that never
// answers on ADDR:7002 and an HTTP/1.1 server on
// ADDR:8080: "GET /bytes/N" answers N pattern bytes (pattern.h), a POST reads
// its body and answers the byte count ("POST /sha256": the count and the
// body's SHA-256 in hex; "POST /sha256?hold_ms=N" stops reading for N ms
// after the first MiB, as a slow target would). Prints "ready" once every socket is
// bound and serves until killed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "testing/target/pattern.h"

namespace {

using namespace qv::lab_target;

// Tries IPv4 first, then IPv6: inet_pton returns 1 only for text in the family asked for, so "::1"
// fails the first test and is parsed by the second. len receives the size of the structure filled
// in, which bind() needs. Text that is neither ends the process with status 2, as a wrong argument
// count does in main.
sockaddr_storage endpoint(const char* addr, uint16_t port, socklen_t& len) {
  sockaddr_storage ss{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (::inet_pton(AF_INET, addr, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof *v4;
  } else if (::inet_pton(AF_INET6, addr, &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof *v6;
  } else {
    std::fprintf(stderr, "bad address: %s\n", addr);
    std::exit(2);
  }
  return ss;
}

// Ends the process with status 1 when the bind fails, so main needs no check of its own. A TCP
// socket is already listening on return.
int bound(const char* addr, uint16_t port, int type) {
  socklen_t len = 0;
  sockaddr_storage ss = endpoint(addr, port, len);
  int fd = ::socket(ss.ss_family, type | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    std::perror("bind");
    std::exit(1);
  }
  if (type == SOCK_STREAM) ::listen(fd, 128);
  return fd;
}

bool send_all(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    // send() may take fewer bytes than asked, hence the loop. MSG_NOSIGNAL makes a write to a
    // closed peer fail with an error, where SIGPIPE would by default end the whole process and its
    // other connections.
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Owns c and closes it once the peer finishes sending, an error occurs or an echo can't be
// written.
void echo_connection(int c) {
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
    if (n <= 0 || !send_all(c, buf.data(), static_cast<size_t>(n))) break;
  }
  ::close(c);
}

// Serves one request on c and closes it; the replies say "Connection: close" to match.
void http_connection(int c) {
  std::string head;
  char ch[4096];
  size_t end = std::string::npos;
  // The blank line may be split between two reads, so the whole head is searched again after each
  // one.
  while ((end = head.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(c, ch, sizeof ch, 0);
    if (n <= 0 || head.size() > 65536) {
      ::close(c);
      return;
    }
    head.append(ch, static_cast<size_t>(n));
  }
  // The last read may have run past the blank line; those bytes already belong to the body and
  // must be counted and hashed before more are read.
  std::string body = head.substr(end + 4);
  head.resize(end);
  std::string reply;
  if (head.starts_with("GET /bytes/")) {
    const uint64_t size = std::strtoull(head.c_str() + 11, nullptr, 10);
    reply = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(size) +
            "\r\nConnection: close\r\n\r\n";
    if (!send_all(c, reply.data(), reply.size())) {
      ::close(c);
      return;
    }
    std::vector<uint8_t> chunk(1 << 16);
    // The last chunk is cut to what remains: 100000 bytes go out as 65536 and then 34464. The
    // pattern depends on the absolute offset, so chunk borders don't show in the data.
    for (uint64_t off = 0; off < size; off += chunk.size()) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), size - off));
      fill_pattern(off, chunk.data(), n);
      if (!send_all(c, chunk.data(), n)) break;
    }
  } else if (head.starts_with("POST ")) {
    uint64_t want = 0;
    for (const char* key : {"\r\nContent-Length:", "\r\ncontent-length:"}) {
      // Both spellings are 17 characters long with their leading CRLF, and strtoull skips the
      // space before the number. Without either header want stays 0 and no further body is read.
      if (auto at = head.find(key); at != std::string::npos) want = std::strtoull(head.c_str() + at + 17, nullptr, 10);
    }
    // "POST /sha256" also answers the body's SHA-256, for byte-exact uploads.
    const bool digest = head.starts_with("POST /sha256 ") || head.starts_with("POST /sha256?");
    uint64_t hold_ms = 0;
    if (digest) {
      const size_t line_end = head.find("\r\n");
      // The match must lie in the request line, so the same text in a later header has no effect.
      if (auto at = head.find("?hold_ms="); at != std::string::npos && at < line_end) {
        hold_ms = std::strtoull(head.c_str() + at + 9, nullptr, 10);
      }
    }
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
    EVP_DigestUpdate(md, body.data(), body.size());
    uint64_t got = body.size();
    std::vector<char> buf(1 << 16);
    while (got < want) {
      // Asking for no more than want - got keeps the read from waiting for or taking bytes beyond
      // the declared body. A peer that stops early ends the loop, and the reply then gives the
      // count that really arrived.
      ssize_t n = ::recv(c, buf.data(), static_cast<size_t>(std::min<uint64_t>(buf.size(), want - got)), 0);
      if (n <= 0) break;
      if (digest) EVP_DigestUpdate(md, buf.data(), static_cast<size_t>(n));
      got += static_cast<uint64_t>(n);
      // Not reading lets the socket's receive buffer fill, which holds the sender back through TCP
      // flow control. Clearing hold_ms makes this a single pause; a body under 1048576 bytes never
      // reaches it.
      if (hold_ms > 0 && got >= (1u << 20)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms));
        hold_ms = 0;
      }
    }
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(md, d, &len);
    EVP_MD_CTX_free(md);
    std::string text = std::to_string(got);
    if (digest) {
      text += ' ';
      for (unsigned i = 0; i < len; ++i) {
        static const char* x = "0123456789abcdef";
        // High half of the byte first: 0xa7 becomes "a7".
        text += x[d[i] >> 4];
        text += x[d[i] & 15];
      }
    }
    text += "\n";
    reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text;
    send_all(c, reply.data(), reply.size());
  } else {
    reply = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    send_all(c, reply.data(), reply.size());
  }
  ::shutdown(c, SHUT_WR);
  // Reads until the peer closes too. Closing with unread input can make TCP send a reset, and the
  // peer could then lose the end of the reply.
  while (::recv(c, ch, sizeof ch, 0) > 0) {
  }
  ::close(c);
}

// Gives every connection a detached thread, so a held upload doesn't delay the others. serve takes
// over the descriptor and must close it.
void accept_loop(int fd, void (*serve)(int)) {
  for (;;) {
    int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::thread(serve, c).detach();
  }
}

void udp_echo(int fd) {
  std::vector<char> buf(65536);
  for (;;) {
    sockaddr_storage from{};
    // recvfrom overwrites len with the sender's address size, so it is set again each round. An
    // empty datagram (n of 0) is echoed as well.
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) continue;
    ::sendto(fd, buf.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
  }
}

// Reading keeps the receive queue from filling, and the bound port keeps the kernel from answering
// with a port-unreachable error: a sender sees plain silence.
void udp_silent(int fd) {
  std::vector<char> buf(65536);
  for (;;) (void)::recv(fd, buf.data(), buf.size(), 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: qv_lab_target ADDR\n");
    return 2;
  }
  // All four sockets are bound before any thread starts, so "ready" is never printed for a partly
  // working target.
  const int echo = bound(argv[1], kTcpEchoPort, SOCK_STREAM);
  const int udp = bound(argv[1], kUdpEchoPort, SOCK_DGRAM);
  const int silent = bound(argv[1], kSilentUdpPort, SOCK_DGRAM);
  const int http = bound(argv[1], kHttpPort, SOCK_STREAM);
  std::thread(accept_loop, echo, echo_connection).detach();
  std::thread(accept_loop, http, http_connection).detach();
  std::thread(udp_echo, udp).detach();
  std::thread(udp_silent, silent).detach();
  std::printf("ready\n");
  // Stdout is usually fully buffered when it is a pipe, so without the flush a waiting parent
  // would not see the line.
  std::fflush(stdout);
  // Returning from main would end the detached threads; the loop covers pause() returning after a
  // handled signal.
  for (;;) ::pause();
}
