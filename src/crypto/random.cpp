/*
 * Both functions draw from libsodium's randombytes_buf after ensure_sodium; random_u64 fills the
 * eight bytes of one integer through random_bytes.
 */
#include "crypto/random.hpp"

#include <sodium.h>

#include "crypto/sodium.hpp"

namespace karvel::crypto {

void random_bytes(std::span<std::uint8_t> out) {
  ensure_sodium();
  randombytes_buf(out.data(), out.size());
}

std::uint64_t random_u64() {
  std::uint64_t v = 0;
  random_bytes({reinterpret_cast<std::uint8_t*>(&v), sizeof v});
  return v;
}

}  // namespace karvel::crypto
