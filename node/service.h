#pragma once
// What the node tells its service manager: ready, alive (the watchdog) and
// stopping, through systemd's notify protocol. Started by anything else
// (no NOTIFY_SOCKET), every call does nothing.

#include <chrono>

namespace qv::node {

class Service {
 public:
  Service();
  void ready();
  void stopping();
  // A keep-alive; due every watchdog_interval().
  void watchdog();
  // Half the manager's watchdog time, else an hour.
  std::chrono::milliseconds watchdog_interval() const { return interval_; }

 private:
  bool watchdog_ = false;
  std::chrono::milliseconds interval_{3'600'000};
};

}  // namespace qv::node
