#pragma once
// Base64 of RFC 4648: the standard alphabet with or without padding, and the URL-safe
// alphabet without. Decoding is strict and says what is wrong.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/bytes.hpp"

namespace karvel::base {

// Standard alphabet (+/) with '=' padding.
std::string base64_encode(ByteView bytes);
// URL-safe alphabet (-_) without padding.
std::string base64url_encode(ByteView bytes);

// Why a text is not strict base64.
struct Base64Error {
  enum class Code : std::uint8_t {
    invalid_symbol,       // a byte outside the alphabet (byte, offset)
    invalid_last_symbol,  // the last symbol leaves non-zero bits over (byte, offset)
    invalid_padding,      // '=' where none may stand, or padding that is not canonical
    invalid_length,       // one symbol left over after the last group of four
  };
  Code code = Code::invalid_symbol;
  std::uint8_t byte = 0;
  std::size_t offset = 0;

  // "Invalid symbol {byte}, offset {offset}.", "Invalid last symbol {byte}, offset
  // {offset}.", "Invalid padding", "Invalid input length" (byte in decimal).
  std::string message() const;
};

template <class T>
using Base64Result = std::expected<T, Base64Error>;

// Standard alphabet, padding required and canonical, no white space, unused low bits zero.
[[nodiscard]] Base64Result<Bytes> base64_decode(std::string_view text);
// Standard alphabet without padding ('=' is refused), otherwise as base64_decode.
[[nodiscard]] Base64Result<Bytes> base64_decode_unpadded(std::string_view text);
// URL-safe alphabet without padding, otherwise as base64_decode.
[[nodiscard]] Base64Result<Bytes> base64url_decode(std::string_view text);

}  // namespace karvel::base
