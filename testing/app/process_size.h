#pragma once
// The calling process's thread count and address-space size, from
// /proc/self/status: what threads that are never joined make grow.

#include <malloc.h>

#include <fstream>
#include <string>

namespace qv::testing {

struct ProcessSize {
  long threads = -1;
  long vm_kib = -1;  // VmSize: every mapping, thread stacks included
};

// Each malloc arena of a new thread reserves 64 MiB of address space, which
// would hide or mimic kept stacks: one arena for the whole process.
inline void single_malloc_arena() { mallopt(M_ARENA_MAX, 1); }

inline ProcessSize process_size() {
  ProcessSize s;
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Threads:")) s.threads = std::stol(line.substr(8));
    if (line.starts_with("VmSize:")) s.vm_kib = std::stol(line.substr(7));
  }
  return s;
}

}  // namespace qv::testing
