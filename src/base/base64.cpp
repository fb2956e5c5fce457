/*
 * Encodes bytes as base64 text and decodes such text strictly, with the standard and URL-safe
 * alphabets sharing one encoder and one decoder. Reverse lookup tables built at compile time map
 * each byte to its six-bit value or -1. The public functions only choose the alphabet or table and
 * whether padding is written or required. Decoding stops at the first fault and reports it as a
 * Base64Error, whose message() gives the text.
 */
#include "base/base64.hpp"

#include <fmt/format.h>

#include <array>

namespace karvel::base {
namespace {

constexpr char k_standard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char k_url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using Table = std::array<std::int8_t, 256>;

// Every byte outside the 64 symbols maps to -1, '=' included, so decode's symbol check catches it.
constexpr Table make_table(const char* alphabet) {
  Table t{};
  t.fill(-1);
  for (int i = 0; i < 64; ++i)
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}

constexpr Table k_standard_table = make_table(k_standard);
constexpr Table k_url_table = make_table(k_url);

std::string encode(ByteView in, const char* alphabet, bool pad) {
  std::string out;
  // Four symbols per started group of three: 5 bytes reserve (7 / 3) * 4 = 8.
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t v = std::uint32_t(in[i]) << 16 | std::uint32_t(in[i + 1]) << 8 | in[i + 2];
    out.push_back(alphabet[v >> 18 & 63]);
    out.push_back(alphabet[v >> 12 & 63]);
    out.push_back(alphabet[v >> 6 & 63]);
    out.push_back(alphabet[v & 63]);
  }
  // One left-over byte gives two symbols, two give three; one byte 0xFF gives v = 0xFF0000,
  // symbols 63 and 48, so "/w==" when padded.
  std::size_t rest = in.size() - i;
  if (rest == 1) {
    std::uint32_t v = std::uint32_t(in[i]) << 16;
    out.push_back(alphabet[v >> 18 & 63]);
    out.push_back(alphabet[v >> 12 & 63]);
    if (pad) out += "==";
  } else if (rest == 2) {
    std::uint32_t v = std::uint32_t(in[i]) << 16 | std::uint32_t(in[i + 1]) << 8;
    out.push_back(alphabet[v >> 18 & 63]);
    out.push_back(alphabet[v >> 12 & 63]);
    out.push_back(alphabet[v >> 6 & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

// Checks symbols first (anything outside the alphabet, or '=' where padding may not stand),
// then the length and the padding, then decodes.
[[nodiscard]] Base64Result<Bytes> decode(std::string_view text, const Table& table, bool padded) {
  using Code = Base64Error::Code;
  std::size_t symbols = text.size();
  // At most two trailing '=' are set aside as padding; any other '=' fails below as
  // invalid_padding at its offset.
  if (padded) {
    while (symbols > 0 && text.size() - symbols < 2 && text[symbols - 1] == '=') --symbols;
  }
  for (std::size_t i = 0; i < symbols; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (table[c] < 0) {
      if (c == '=') return std::unexpected(Base64Error{Code::invalid_padding, c, i});
      return std::unexpected(Base64Error{Code::invalid_symbol, c, i});
    }
  }
  // A group of one symbol holds only six bits, never a whole byte.
  if (symbols % 4 == 1) return std::unexpected(Base64Error{Code::invalid_length, 0, symbols});
  const std::size_t pad = text.size() - symbols;
  // Padded text must be a multiple of four long, and padding may close only a partial group:
  // "QQ==" passes, "QUJD====" fails.
  if (padded && (text.size() % 4 != 0 || (pad > 0 && symbols % 4 == 0)))
    return std::unexpected(Base64Error{Code::invalid_padding, 0, symbols});

  Bytes out;
  out.reserve(symbols * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    // Each symbol adds six bits; at eight or more, the top byte is emitted and masked off: "QQ"
    // gives acc 1040, byte 65, remainder 0.
    acc = (acc << 6) | static_cast<std::uint32_t>(table[static_cast<unsigned char>(text[i])]);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // The bits left over after the last whole byte must be zero.
  if (acc != 0) {
    const auto last = static_cast<unsigned char>(text[symbols - 1]);
    return std::unexpected(Base64Error{Code::invalid_last_symbol, last, symbols - 1});
  }
  return out;
}

}  // namespace

// The return after the switch covers a code value outside the enumeration.
std::string Base64Error::message() const {
  switch (code) {
    case Code::invalid_symbol:
      return fmt::format("Invalid symbol {}, offset {}.", byte, offset);
    case Code::invalid_last_symbol:
      return fmt::format("Invalid last symbol {}, offset {}.", byte, offset);
    case Code::invalid_padding:
      return "Invalid padding";
    case Code::invalid_length:
      return "Invalid input length";
  }
  return "Invalid padding";
}

std::string base64_encode(ByteView bytes) {
  return encode(bytes, k_standard, true);
}
std::string base64url_encode(ByteView bytes) {
  return encode(bytes, k_url, false);
}

Base64Result<Bytes> base64_decode(std::string_view text) {
  return decode(text, k_standard_table, true);
}
Base64Result<Bytes> base64_decode_unpadded(std::string_view text) {
  return decode(text, k_standard_table, false);
}
Base64Result<Bytes> base64url_decode(std::string_view text) {
  return decode(text, k_url_table, false);
}

}  // namespace karvel::base
