/*
 * Both overloads zero memory with sodium_memzero; the string overload first grows the string to
 * its capacity so spare bytes are zeroed too.
 */
#include "crypto/wipe.hpp"

#include <sodium.h>

namespace karvel::crypto {

void wipe(std::span<std::uint8_t> bytes) {
  sodium_memzero(bytes.data(), bytes.size());
}

void wipe(std::string& text) {
  text.resize(text.capacity());
  sodium_memzero(text.data(), text.size());
  text.clear();
}

}  // namespace karvel::crypto
