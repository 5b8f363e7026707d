#pragma once
// A scripted HTTPS server on 127.0.0.1 for tests, with a test CA made for
// each server: every GET gets the current answer (status, body, a stall
// before the status line, or a body cut off mid-way by a close).
//
//   ScriptedHttpsServer srv;
//   srv.answer({.status = 404, .reason = "Not Found"});
//   client.get(srv.url("/hosts"), /*ca file*/ srv.ca_file());

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qv::testing {

struct HttpsAnswer {
  int status = 200;
  std::string reason = "OK";
  std::string body{};
  // Waits this long before the status line.
  std::chrono::milliseconds stall{0};
  // Announces the whole body, sends only this many bytes of it and closes.
  std::optional<size_t> cut_after{};
};

class ScriptedHttpsServer {
 public:
  ScriptedHttpsServer();
  ~ScriptedHttpsServer();
  ScriptedHttpsServer(const ScriptedHttpsServer&) = delete;
  ScriptedHttpsServer& operator=(const ScriptedHttpsServer&) = delete;

  uint16_t port() const { return port_; }
  std::string url(const std::string& path) const;  // "https://127.0.0.1:PORT" + path
  // PEM of the CA that signed the server's certificate.
  const std::string& ca_file() const { return ca_file_; }

  void answer(HttpsAnswer a);
  // Request lines seen ("GET /path HTTP/1.1").
  std::vector<std::string> requests() const;

 private:
  void accept_loop();
  void serve(int fd);

  void* ctx_ = nullptr;  // SSL_CTX
  std::string dir_, ca_file_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;
  HttpsAnswer answer_;
  std::vector<std::string> requests_;
  std::vector<std::thread> workers_;
  std::vector<int> open_fds_;
};

}  // namespace qv::testing
