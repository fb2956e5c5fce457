#pragma once
// Big-endian (network order) unsigned integers in byte buffers, most significant byte first.

#include <concepts>
#include <cstddef>
#include <cstdint>

#include "base/bytes.hpp"

namespace karvel::base {

// Writes value into the sizeof(T) bytes at out.
template <std::unsigned_integral T>
constexpr void store_be(std::uint8_t* out, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    out[i] = static_cast<std::uint8_t>(value >> (8 * (sizeof(T) - 1 - i)));
  }
}

// The value of the sizeof(T) bytes at in.
template <std::unsigned_integral T>
constexpr T load_be(const std::uint8_t* in) {
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) value = static_cast<T>((value << 8) | in[i]);
  return value;
}

// Appends value to out in sizeof(T) bytes.
template <std::unsigned_integral T>
void append_be(Bytes& out, T value) {
  const std::size_t at = out.size();
  out.resize(at + sizeof(T));
  store_be(out.data() + at, value);
}

}  // namespace karvel::base
