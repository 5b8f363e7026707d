#pragma once
// The controller a TCP socket holds inline: one of NoControl, Cubic (the
// default of a new socket) or Bbr, used through the CongestionController
// interface.

#include <variant>

#include "netstack/congestion/bbr.h"
#include "netstack/congestion/controller.h"
#include "netstack/congestion/cubic.h"
#include "netstack/congestion/no_control.h"

namespace vastrel {

class CongestionControl {
 public:
  CongestionControl() : held_(std::in_place_type<Cubic>) {}
  CongestionControl(Bbr c) : held_(std::move(c)) {}        // NOLINT: implicit by design
  CongestionControl(NoControl c) : held_(std::move(c)) {}  // NOLINT
  CongestionControl(Cubic c) : held_(std::move(c)) {}      // NOLINT

  CongestionController& active_controller() {
    return std::visit([](auto& c) -> CongestionController& { return c; }, held_);
  }
  const CongestionController& active_controller() const {
    return std::visit([](const auto& c) -> const CongestionController& { return c; }, held_);
  }

  template <class T>
  bool holds() const {
    return std::holds_alternative<T>(held_);
  }
  // The held controller when it is a T (e.g. Bbr, to set its RTT override).
  template <class T>
  T* get_if() {
    return std::get_if<T>(&held_);
  }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&held_);
  }

 private:
  std::variant<Bbr, NoControl, Cubic> held_;
};

}  // namespace vastrel
