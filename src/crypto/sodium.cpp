/*
 * A function-local static runs sodium_init once per process. A negative result prints a line to
 * stderr and aborts; any other result is kept and ignored.
 */
#include "crypto/sodium.hpp"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>

namespace karvel::crypto {

void ensure_sodium() {
  static const int k_ready = [] {
    const int rc = sodium_init();
    if (rc < 0) {
      std::fputs("libsodium could not be initialised\n", stderr);
      std::abort();
    }
    return rc;
  }();
  (void)k_ready;
}

}  // namespace karvel::crypto
