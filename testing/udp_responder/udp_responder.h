#pragma once
// A UDP peer that answers a datagram leg as a node would, from the same
// session PRK: QUIC-like, RTP-like and raw shapes (each on or off), client
// QUIC Initials opened with their RFC 9001 keys and otherwise ignored,
// "PING" answered with "PONG", UdpData echoed on its stream. Switches make it
// silent, drop or duplicate what it gets, reorder or delay its answers, close
// its port, or start its sealers near the end of an epoch. Test code: it
// runs one thread of its own with a plain socket on a loopback address.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/crypto/session/session_crypto.h"
#include "core/quvo/datagram.h"

namespace qv::testing {

enum class ResponderShape : uint8_t { Quic = 0, WebRtc = 1, Raw = 2 };

struct UdpResponderOptions {
  bool quic = true;
  bool webrtc = true;
  bool raw = true;
  bool ipv6 = false;                       // ::1 instead of 127.0.0.1
  std::optional<uint64_t> start_counter;   // every sealer's first packet number
  uint16_t port = 0;                       // 0: any free port

  // A responder that answers in one shape alone.
  static UdpResponderOptions only(ResponderShape shape, bool ipv6 = false) {
    UdpResponderOptions o;
    o.quic = shape == ResponderShape::Quic;
    o.webrtc = shape == ResponderShape::WebRtc;
    o.raw = shape == ResponderShape::Raw;
    o.ipv6 = ipv6;
    return o;
  }
};

class UdpResponder {
 public:
  explicit UdpResponder(const crypto::SessionPrk& prk, UdpResponderOptions options = {});
  ~UdpResponder();
  UdpResponder(const UdpResponder&) = delete;
  UdpResponder& operator=(const UdpResponder&) = delete;

  uint16_t port() const { return port_; }
  const std::string& address() const { return address_; }

  void set_silent(bool on) { silent_ = on; }        // opens what comes, answers nothing
  void set_drop(bool on) { drop_ = on; }            // discards what comes unopened
  void set_duplicate(bool on) { duplicate_ = on; }  // every answer twice
  void set_reorder(bool on) { reorder_ = on; }      // answers swapped in pairs
  void set_delay(std::chrono::milliseconds d) { delay_ms_ = d.count(); }
  // Stops answering and closes the socket: the kernel then answers with
  // ICMP port unreachable.
  void close_port();

  uint64_t received() const { return received_; }          // every datagram read
  uint64_t initials() const { return initials_; }          // client Initials that opened
  uint64_t opened(ResponderShape s) const { return opened_[static_cast<size_t>(s)]; }
  uint64_t failed() const { return failed_; }              // datagrams no shape opened
  uint64_t pings() const { return pings_; }
  uint64_t echoed() const { return echoed_; }
  uint64_t sent() const { return sent_; }

 private:
  struct State;
  void run();

  std::unique_ptr<State> st_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::string address_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> silent_{false}, drop_{false}, duplicate_{false}, reorder_{false};
  std::atomic<int64_t> delay_ms_{0};
  std::atomic<uint64_t> received_{0}, initials_{0}, failed_{0}, pings_{0}, echoed_{0}, sent_{0};
  std::atomic<uint64_t> opened_[3] = {0, 0, 0};
};

}  // namespace qv::testing
