#pragma once
// Sending work to a chosen worker.
//
//   rt::PlaceOn on(rt::next_worker());
//   Tcp::socket s(rt::io_context());      // on that worker
//   rt::spawn_detached(serve(std::move(s)));  // starts there; its children follow
//
// While a PlaceOn lives, spawns, strands, executors and contexts made on this
// thread belong to its worker. It is a plain scope on the thread: never keep
// one across a co_await (the thread runs other tasks meanwhile).

#include "base/rt/runtime.h"

namespace qv::rt {

class PlaceOn {
 public:
  explicit PlaceOn(unsigned worker);
  ~PlaceOn();
  PlaceOn(const PlaceOn&) = delete;
  PlaceOn& operator=(const PlaceOn&) = delete;

 private:
  int previous_;
};

}  // namespace qv::rt
