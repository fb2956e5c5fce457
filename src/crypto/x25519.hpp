#pragma once
// X25519 public keys.

#include <array>
#include <cstdint>

namespace karvel::crypto {

// The X25519 public key of a 32-byte secret (clamped as RFC 7748 says). Never fails.
std::array<std::uint8_t, 32> x25519_public_key(const std::array<std::uint8_t, 32>& secret);

}  // namespace karvel::crypto
