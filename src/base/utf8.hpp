#pragma once
// UTF-8: decoding one sequence, validation with positioned errors, lossy decoding, the
// Unicode white space property, and the plain ASCII blanks.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"

namespace karvel::base {

// One step of decoding. When valid, code_point is a Unicode scalar value and length its
// sequence length (1 to 4). Otherwise length is the length of the maximal invalid subpart
// (at least 1), and incomplete says the input ended inside a sequence that could still
// have been completed (length is then the rest of the input).
struct Utf8Unit {
  char32_t code_point = 0;
  std::size_t length = 0;
  bool valid = false;
  bool incomplete = false;
};

// Decodes the sequence that starts at bytes[at] (at < size) by the Unicode standard's table
// of well-formed byte sequences: no overlong forms, no surrogates, nothing above U+10FFFF.
Utf8Unit decode_one(ByteView bytes, std::size_t at);
Utf8Unit decode_one(std::string_view text, std::size_t at);

struct Utf8Error {
  std::size_t valid_up_to = 0;
  // Length of the invalid sequence at valid_up_to; nullopt when the input ends inside a
  // sequence that could still have been completed.
  std::optional<std::size_t> error_len;

  // "invalid utf-8 sequence of {n} bytes from index {i}" or
  // "incomplete utf-8 byte sequence from index {i}".
  std::string message() const;
};

// Succeeds when the bytes are valid UTF-8.
[[nodiscard]] std::expected<void, Utf8Error> check_utf8(ByteView bytes);
inline bool is_utf8(ByteView bytes) {
  return check_utf8(bytes).has_value();
}
inline bool is_utf8(std::string_view text) {
  return check_utf8(as_bytes(text)).has_value();
}

// Appends the UTF-8 form of a code point (the caller has checked it is a scalar value).
void append_utf8(std::string& out, std::uint32_t code_point);

// Valid UTF-8 copy of the bytes, each maximal invalid subpart replaced by U+FFFD.
std::string utf8_lossy(ByteView bytes);

// Unicode's White_Space property: tab to carriage return, space, U+0085, U+00A0, U+1680,
// U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_unicode_white_space(char32_t c);

// The text with White_Space code points removed from both ends (bytes that are not valid
// UTF-8 are not white space).
std::string_view trim_unicode_white_space(std::string_view text);

// The non-empty pieces of text between runs of White_Space (bytes that are not valid UTF-8
// belong to a piece).
std::vector<std::string_view> split_unicode_white_space(std::string_view text);

// The six ASCII blanks: space, tab, line feed, vertical tab, form feed, carriage return.
constexpr bool is_ascii_white_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The text with ASCII blanks removed from both ends (other white space stays).
std::string_view trim_ascii_white_space(std::string_view text);

// The non-empty pieces of text between runs of ASCII blanks.
std::vector<std::string_view> split_ascii_white_space(std::string_view text);

}  // namespace karvel::base
