#pragma once
// What the VPN plugin needs of the client engine's session control: start,
// stop and release a session, and read the engine's state and traffic.

#include <cstdint>
#include <memory>

#include "client/net/engine_config.h"

namespace qv::app {

// The start request the plugin builds from the page's connection request:
// the engine's own start options.
using StartRequest = client::ClientStartOptions;

// One started session; what it holds belongs to the session control.
class Session {
 public:
  virtual ~Session() = default;
};

struct Traffic {
  uint64_t rx_bytes = 0, tx_bytes = 0, rx_packets = 0, tx_packets = 0;
};

enum class EngineStateByte : uint8_t { Idle = 0, Connecting = 1, Connected = 2, Failed = 3 };

class SessionControl {
 public:
  virtual ~SessionControl() = default;
  // Never fails: a request the engine cannot use gives a session whose state
  // turns to failed.
  virtual std::shared_ptr<Session> start_session(bool strong_privacy, StartRequest request) = 0;
  virtual void stop_session(Session& session) = 0;
  // Gives up one reference; the last one ends the session.
  virtual void release_session(std::shared_ptr<Session> session) = 0;
  virtual uint8_t engine_state() = 0;
  virtual Traffic traffic() = 0;
  // Ends the engine's background machinery (its runtime) once the
  // application is gone; the program's last step before main returns.
  virtual void shutdown() {}
};

}  // namespace qv::app
