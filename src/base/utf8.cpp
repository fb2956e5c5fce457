/*
 * Decodes UTF-8 one sequence at a time with decode_one, which the other functions build on.
 * check_utf8 stops at the first invalid unit and reports where it starts. utf8_lossy writes U+FFFD
 * for each invalid unit. The Unicode trim and split helpers classify the decoded code points as
 * White_Space. An invalid unit advances by its maximal-subpart length, which is at least 1, so
 * every loop terminates and never swallows a byte that could start a valid sequence. The ASCII
 * helpers test single chars without decoding.
 */
#include "base/utf8.hpp"

#include <fmt/format.h>

namespace karvel::base {

Utf8Unit decode_one(ByteView b, std::size_t at) {
  // The caller guarantees at < size.
  const std::uint8_t lead = b[at];
  if (lead < 0x80) return {lead, 1, true, false};
  std::size_t need = 0;
  char32_t cp = 0;
  // Only the second byte's range is narrowed; later continuation bytes always use 0x80..0xBF.
  std::uint8_t lo = 0x80, hi = 0xbf;  // the range of the second byte
  // Lead bytes 0x80..0xC1 and 0xF5..0xFF fall to the final else, giving an invalid unit of length
  // 1; for example, 0xC0 could only start an overlong two-byte form.
  if (lead >= 0xc2 && lead <= 0xdf) {
    need = 2;
    cp = lead & 0x1f;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    need = 3;
    cp = lead & 0x0f;
    // For example, E0 80 80 would be an overlong form of U+0000: lo = 0xA0 rejects the 0x80 and
    // the result is invalid with length 1.
    if (lead == 0xe0) lo = 0xa0;  // overlong
    if (lead == 0xed) hi = 0x9f;  // surrogates
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    need = 4;
    cp = lead & 0x07;
    if (lead == 0xf0) lo = 0x90;  // overlong
    if (lead == 0xf4) hi = 0x8f;  // above U+10FFFF
  } else {
    return {0, 1, false, false};
  }
  for (std::size_t k = 1; k < need; ++k) {
    // The input ended mid-sequence, and k equals the number of bytes left, which is the length
    // reported as incomplete.
    if (at + k >= b.size()) return {0, k, false, true};
    const std::uint8_t x = b[at + k];
    // The failing byte is not consumed. For E2 41, the unit has length 1, and the 0x41 is then
    // decoded on its own as 'A'.
    if (x < (k == 1 ? lo : 0x80) || x > (k == 1 ? hi : 0xbf)) return {0, k, false, false};
    // Six bits are added per byte. For E2 82 AC: cp starts at 2, becomes (2 << 6) | 2 = 0x82, then
    // (0x82 << 6) | 0x2C = 0x20AC.
    cp = (cp << 6) | (x & 0x3f);
  }
  return {cp, need, true, false};
}

Utf8Unit decode_one(std::string_view text, std::size_t at) {
  return decode_one(as_bytes(text), at);
}

// The branch is chosen by the code point's magnitude; for example, 0x20AC takes the three-byte
// branch and produces E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

std::string Utf8Error::message() const {
  // A set error_len marks an invalid sequence; nullopt marks an input that ended early.
  if (error_len) {
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error_len, valid_up_to);
  }
  return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
}

std::expected<void, Utf8Error> check_utf8(ByteView bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const Utf8Unit unit = decode_one(bytes, i);
    // valid_up_to is i, the start of the bad unit; every byte before it decoded cleanly.
    if (!unit.valid)
      return std::unexpected(
          Utf8Error{i, unit.incomplete ? std::nullopt : std::optional<std::size_t>(unit.length)});
    i += unit.length;
  }
  return {};
}

std::string utf8_lossy(ByteView bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Utf8Unit unit = decode_one(bytes, i);
    // Valid units are copied from the input bytes, not re-encoded.
    if (unit.valid)
      out.append(reinterpret_cast<const char*>(bytes.data() + i), unit.length);
    else
      out += "\xEF\xBF\xBD";
    // An incomplete tail counts as one unit, so "a" followed by E2 82 gives "a" and a single
    // U+FFFD.
    i += unit.length;
  }
  return out;
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

std::string_view trim_unicode_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Utf8Unit unit = decode_one(text, begin);
    if (!unit.valid || !is_unicode_white_space(unit.code_point)) break;
    begin += unit.length;
  }
  std::size_t end = text.size();
  // Scanning from the end needs to find where the last sequence starts, because UTF-8 can only be
  // decoded forwards.
  while (end > begin) {
    // Back to the lead byte of the last sequence, which must end exactly at `end`.
    std::size_t start = end - 1;
    // Steps back over at most three continuation bytes without passing begin. For U+3000, which is
    // three bytes, start moves back twice, to the lead byte.
    while (start > begin && end - start < 4 &&
           (static_cast<std::uint8_t>(text[start]) & 0xc0) == 0x80)
      --start;
    const Utf8Unit unit = decode_one(text, start);
    // If the decoded length differs from end - start, the bytes do not form one sequence ending at
    // end, so trimming stops there.
    if (!unit.valid || unit.length != end - start || !is_unicode_white_space(unit.code_point))
      break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_unicode_white_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t piece_start = 0;
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Unit unit = decode_one(text, i);
    // Invalid bytes are not white space; they advance i but stay inside the current piece.
    if (unit.valid && is_unicode_white_space(unit.code_point)) {
      if (i > piece_start) pieces.push_back(text.substr(piece_start, i - piece_start));
      piece_start = i + unit.length;
    }
    i += unit.length;
  }
  // Adds the last piece when the text does not end in white space.
  if (text.size() > piece_start) pieces.push_back(text.substr(piece_start));
  return pieces;
}

std::string_view trim_ascii_white_space(std::string_view text) {
  while (!text.empty() && is_ascii_white_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_white_space(text.back())) text.remove_suffix(1);
  return text;
}

std::vector<std::string_view> split_ascii_white_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_ascii_white_space(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !is_ascii_white_space(text[i])) ++i;
    // The check skips the empty run left when the text ends in blanks.
    if (i > start) pieces.push_back(text.substr(start, i - start));
  }
  return pieces;
}

}  // namespace karvel::base
