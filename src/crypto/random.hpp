#pragma once
// The system random source, through libsodium.

#include <cstdint>
#include <span>

namespace karvel::crypto {

// Fills out with random bytes. Never fails.
void random_bytes(std::span<std::uint8_t> out);

// A uniformly random 64-bit value. Never fails.
std::uint64_t random_u64();

}  // namespace karvel::crypto
