#pragma once
// UTF-8 validation with positioned errors, and lossy decoding.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/bytes.hpp"

namespace karvel::base {

struct Utf8Error {
  std::size_t valid_up_to = 0;
  // Length of the invalid sequence at valid_up_to; nullopt when the input ends inside a
  // sequence that could still have been completed.
  std::optional<std::size_t> error_len;

  // "invalid utf-8 sequence of {n} bytes from index {i}" or
  // "incomplete utf-8 byte sequence from index {i}".
  std::string message() const;
};

// nullopt when the bytes are valid UTF-8 (no surrogates, no overlong forms, at most U+10FFFF).
std::optional<Utf8Error> check_utf8(ByteView bytes);
inline bool is_utf8(ByteView bytes) {
  return !check_utf8(bytes);
}

// Appends the UTF-8 form of a code point (the caller has checked it is a scalar value).
void append_utf8(std::string& out, std::uint32_t code_point);

// Valid UTF-8 copy of the bytes, each maximal invalid subpart replaced by U+FFFD.
std::string utf8_lossy(ByteView bytes);

}  // namespace karvel::base
