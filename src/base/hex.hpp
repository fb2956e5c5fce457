#pragma once
// Hexadecimal: lower-case encoding and strict decoding.

#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"

namespace karvel::base {

// The value of one hex digit of either case, or -1.
int hex_digit_value(char c);

// Lower-case hex of the bytes, two digits each.
std::string hex_encode(ByteView bytes);

// Appends the lower-case hex of the bytes to out.
void append_hex(std::string& out, ByteView bytes);

// Decodes hex digits of either case. Returns nullopt on an odd length or a non-hex character.
[[nodiscard]] std::optional<Bytes> hex_decode(std::string_view text);

// Like hex_decode, but accepts only lower-case digits.
[[nodiscard]] std::optional<Bytes> hex_decode_lower(std::string_view text);

}  // namespace karvel::base
