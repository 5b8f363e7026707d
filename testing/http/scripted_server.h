#pragma once
// A scripted HTTP/1.1 server on 127.0.0.1 for tests: each path answers as
// told (status, body, a stall before answering); every request is recorded.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qv::testing {

struct ScriptedAnswer {
  int status = 200;
  std::string reason = "OK";
  std::string body;
  std::string content_type = "application/json";
  // Waits this long before the status line (a stalled server).
  std::chrono::milliseconds stall{0};
  // Sends the body in this many pieces with a pause between them.
  int pieces = 1;
  std::chrono::milliseconds pause{0};
};

class ScriptedServer {
 public:
  ScriptedServer();
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  uint16_t port() const { return port_; }
  std::string origin() const;  // "http://127.0.0.1:PORT"

  void answer(const std::string& path, ScriptedAnswer a);
  // Requests seen, as "METHOD PATH", and their User-Agent headers.
  std::vector<std::string> requests() const;
  std::vector<std::string> user_agents() const;

 private:
  void accept_loop();
  void serve(int fd);

  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::map<std::string, ScriptedAnswer> answers_;
  std::vector<std::string> requests_;
  std::vector<std::string> agents_;
  std::vector<std::thread> workers_;
};

}  // namespace qv::testing
