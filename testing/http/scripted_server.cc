/*
 * Serves canned HTTP answers looked up by exact path, one connection per request. An acceptor
 * thread hands each socket to a worker thread, which reads the headers, records the request,
 * copies the matching answer and sends it, possibly late or in pieces. The mutex guards the
 * answers, the records and the worker list. Shutdown stops the acceptor first and then joins the
 * workers, whose waits check the stop flag.
 */
#include "testing/http/scripted_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

namespace qv::testing {
namespace {

// Repeats until everything is sent, since one send may take only part; false means the peer is
// gone or the send failed.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

ScriptedServer::ScriptedServer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0) {
    throw std::runtime_error("scripted server: cannot listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

ScriptedServer::~ScriptedServer() {
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  // Workers lock the same mutex to record their request, so joining them while holding it could
  // deadlock. They are moved out first; no new ones can appear because the acceptor has already
  // ended.
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
}

std::string ScriptedServer::origin() const { return fmt::format("http://127.0.0.1:{}", port_); }

void ScriptedServer::answer(const std::string& path, ScriptedAnswer a) {
  std::lock_guard lock(mu_);
  answers_[path] = std::move(a);
}

std::vector<std::string> ScriptedServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<std::string> ScriptedServer::user_agents() const {
  std::lock_guard lock(mu_);
  return agents_;
}

void ScriptedServer::accept_loop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void ScriptedServer::serve(int fd) {
  std::string req;
  char buf[4096];
  while (req.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (stopping_ || ::poll(&p, 1, 50) < 0) break;
    // A poll timeout leaves no events set, so the loop comes back to check the stop flag about
    // every 50 ms.
    if (!(p.revents & POLLIN)) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    req.append(buf, static_cast<size_t>(n));
  }
  // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the path is the 2 characters from index 4.
  // The path keeps any query string, which then has to be part of the key given to answer().
  size_t sp1 = req.find(' '), sp2 = req.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) {
    ::close(fd);
    return;
  }
  std::string method = req.substr(0, sp1), path = req.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string agent;
  if (size_t ua = req.find("User-Agent: "); ua != std::string::npos) {
    // 12 is the length of "User-Agent: ". The match is case-sensitive; a request without it
    // records an empty string, so both record lists keep the same indexes.
    agent = req.substr(ua + 12, req.find("\r\n", ua) - ua - 12);
  }
  ScriptedAnswer a;
  bool found;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(method + " " + path);
    agents_.push_back(agent);
    auto it = answers_.find(path);
    found = it != answers_.end();
    // Copied under the lock, so a later answer() cannot change a reply that is already being sent.
    if (found) a = it->second;
  }
  if (!found) a = ScriptedAnswer{404, "Not Found", "not found", "text/plain"};
  auto until = std::chrono::steady_clock::now() + a.stall;
  // Sleeps in 5 ms steps rather than at once, so a long stall does not hold up the destructor.
  while (!stopping_ && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::string head = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
                                 a.status, a.reason, a.content_type, a.body.size());
  if (!stopping_ && send_all(fd, head)) {
    // Rounded up so no tail is left over: 10 bytes in 3 pieces gives 4, 4 and 2. Rounding can also
    // yield fewer pieces than asked: 5 bytes in 4 pieces gives 2, 2 and 1. An empty body makes
    // this 0, but then the loop does not run.
    size_t piece = a.pieces > 1 ? (a.body.size() + a.pieces - 1) / a.pieces : a.body.size();
    for (size_t off = 0; off < a.body.size() && !stopping_; off += piece) {
      if (off > 0 && a.pause.count() > 0) std::this_thread::sleep_for(a.pause);
      if (!send_all(fd, std::string_view(a.body).substr(off, piece))) break;
    }
  }
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

}  // namespace qv::testing
