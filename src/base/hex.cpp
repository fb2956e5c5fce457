/*
 * Converts bytes to lower-case hexadecimal and back; both decoders share one routine that can
 * refuse upper-case digits and gives nullopt without saying why.
 */
#include "base/hex.hpp"

namespace karvel::base {
namespace {

int hex_value(char c, bool lower_only) {
  // Upper case is refused here before the shared lookup accepts either case.
  if (lower_only && c >= 'A' && c <= 'F') return -1;
  return hex_digit_value(c);
}

// Odd lengths fail first; each pair is high nibble then low: "4a" gives 4 << 4 | 10 = 74.
[[nodiscard]] std::optional<Bytes> decode(std::string_view text, bool lower_only) {
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = hex_value(text[i], lower_only);
    int lo = hex_value(text[i + 1], lower_only);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

}  // namespace

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_hex(std::string& out, ByteView bytes) {
  static constexpr char k_digits[] = "0123456789abcdef";
  out.reserve(out.size() + bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(k_digits[b >> 4]);
    out.push_back(k_digits[b & 0x0f]);
  }
}

std::string hex_encode(ByteView bytes) {
  std::string out;
  append_hex(out, bytes);
  return out;
}

std::optional<Bytes> hex_decode(std::string_view text) {
  return decode(text, false);
}
std::optional<Bytes> hex_decode_lower(std::string_view text) {
  return decode(text, true);
}

}  // namespace karvel::base
