/*
 * Trims and splits text on Unicode white space, returning views into the caller's text without
 * copying. code_point_at decodes forward and previous_start steps back over continuation bytes.
 * Both assume valid UTF-8 and do no bounds checks.
 */
#include "apps/karvel-git-gpg/text.hpp"

#include <cstddef>
#include <cstdint>

namespace karvel::git_gpg {
namespace {

// The code point that starts at i in valid UTF-8, and its length.
char32_t code_point_at(std::string_view text, std::size_t i, std::size_t& length) {
  const auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(text[i + k]); };
  const std::uint8_t lead = b(0);
  if (lead < 0x80) {
    length = 1;
    return lead;
  }
  if (lead < 0xE0) {
    length = 2;
    // The two-byte case: "é" is C3 A9, giving (0x03 << 6) | 0x29 = 0xE9.
    return char32_t(lead & 0x1F) << 6 | (b(1) & 0x3F);
  }
  if (lead < 0xF0) {
    length = 3;
    return char32_t(lead & 0x0F) << 12 | char32_t(b(1) & 0x3F) << 6 | (b(2) & 0x3F);
  }
  length = 4;
  return char32_t(lead & 0x07) << 18 | char32_t(b(1) & 0x3F) << 12 | char32_t(b(2) & 0x3F) << 6 |
         (b(3) & 0x3F);
}

// The start of the code point that ends just before end.
std::size_t previous_start(std::string_view text, std::size_t end) {
  // end must be at least 1; the walk stops at index 0 even if that byte is a continuation byte.
  std::size_t i = end - 1;
  while (i > 0 && (static_cast<std::uint8_t>(text[i]) & 0xC0) == 0x80) --i;
  return i;
}

}  // namespace

// The listed code points are the Unicode White_Space set.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t length = 0;
    if (!is_white_space(code_point_at(text, begin, length))) break;
    begin += length;
  }
  std::size_t end = text.size();
  // The backward scan stops at begin, so text that is all white space gives an empty view.
  while (end > begin) {
    const std::size_t start = previous_start(text, end);
    std::size_t length = 0;
    if (!is_white_space(code_point_at(text, start, length))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

// A run of white space yields no empty pieces. "a  b" gives {"a", "b"}, and empty or
// all-white-space text gives an empty vector.
std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t piece_start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t length = 0;
    const char32_t c = code_point_at(text, i, length);
    if (is_white_space(c)) {
      if (i > piece_start) pieces.push_back(text.substr(piece_start, i - piece_start));
      piece_start = i + length;
    }
    i += length;
  }
  if (text.size() > piece_start) pieces.push_back(text.substr(piece_start));
  return pieces;
}

}  // namespace karvel::git_gpg
