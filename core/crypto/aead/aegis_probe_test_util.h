#pragma once
// Whether the AEGIS backend is built in. Probed in a child process, because
// a build without it stops the process on first use.

#include <sys/wait.h>
#include <unistd.h>

#include "core/crypto/primitives.h"

namespace qv::crypto::testing {

inline bool aegis_available() {
  static const bool available = [] {
    const pid_t pid = fork();
    if (pid == 0) {
      const uint8_t key[16] = {};
      Aead a(AeadAlg::Aegis128L, ByteView(key, sizeof key));
      _exit(0);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }();
  return available;
}

}  // namespace qv::crypto::testing
