#include "base/utf8.hpp"

#include <fmt/format.h>

namespace karvel::base {
namespace {

// Decodes one sequence at bytes[i]. Returns its length when valid; otherwise sets err.
// The rules are those of the Unicode standard's table of well-formed byte sequences.
std::size_t step(ByteView b, std::size_t i, std::optional<std::size_t>& err_len, bool& error) {
  std::uint8_t c = b[i];
  error = false;
  if (c < 0x80) return 1;
  std::size_t need;
  std::uint8_t lo = 0x80, hi = 0xbf;
  if (c >= 0xc2 && c <= 0xdf) {
    need = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    need = 3;
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    need = 4;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
  } else {
    error = true;
    err_len = 1;
    return 0;
  }
  for (std::size_t k = 1; k < need; ++k) {
    if (i + k >= b.size()) {
      error = true;
      err_len = std::nullopt;  // input ends inside the sequence
      return 0;
    }
    std::uint8_t x = b[i + k];
    std::uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xbf;
    if (x < l || x > h) {
      error = true;
      err_len = k;
      return 0;
    }
  }
  return need;
}

}  // namespace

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
  if (error_len) {
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error_len, valid_up_to);
  }
  return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
}

std::optional<Utf8Error> check_utf8(ByteView bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::optional<std::size_t> err_len;
    bool error = false;
    std::size_t n = step(bytes, i, err_len, error);
    if (error) return Utf8Error{i, err_len};
    i += n;
  }
  return std::nullopt;
}

std::string utf8_lossy(ByteView bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::optional<std::size_t> err_len;
    bool error = false;
    std::size_t n = step(bytes, i, err_len, error);
    if (!error) {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), n);
      i += n;
      continue;
    }
    out += "\xEF\xBF\xBD";
    i += err_len ? *err_len : bytes.size() - i;
  }
  return out;
}

}  // namespace karvel::base
