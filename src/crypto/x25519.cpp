#include "crypto/x25519.hpp"

#include <sodium.h>

#include "crypto/sodium.hpp"
#include "crypto/wipe.hpp"

namespace karvel::crypto {

std::array<std::uint8_t, 32> x25519_public_key(const std::array<std::uint8_t, 32>& secret) {
  ensure_sodium();
  std::array<std::uint8_t, 32> copy = secret;
  std::array<std::uint8_t, 32> pub{};
  // The clamped scalar is never zero, so the base-point multiplication always succeeds.
  (void)crypto_scalarmult_curve25519_base(pub.data(), copy.data());
  wipe(copy);
  return pub;
}

}  // namespace karvel::crypto
