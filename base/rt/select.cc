#include "base/rt/select.h"

#include <random>
#include <thread>

namespace qv::rt::detail {

size_t random_below(size_t n) {
  // Branch order only needs to be unpredictable enough to avoid starvation.
  thread_local std::minstd_rand gen(static_cast<unsigned>(std::random_device{}()) ^
                                    static_cast<unsigned>(std::hash<std::thread::id>{}(std::this_thread::get_id())));
  return std::uniform_int_distribution<size_t>(0, n - 1)(gen);
}

}  // namespace qv::rt::detail
