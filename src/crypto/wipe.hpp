#pragma once
// Wiping buffers that held secrets, in a way the compiler cannot drop.

#include <cstdint>
#include <span>
#include <string>

namespace karvel::crypto {

// Overwrites the bytes with zeros.
void wipe(std::span<std::uint8_t> bytes);
// Overwrites the string's characters (its whole capacity) with zeros and empties it.
void wipe(std::string& text);

}  // namespace karvel::crypto
