#pragma once
// A bounds-checked cursor over SSH wire data (big-endian integers, u32-prefixed strings).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/bytes.hpp"
#include "base/endian.hpp"

namespace karvel::sshagent {

// Reads SSH wire fields from a byte view it does not own. Every read checks the bytes left;
// a failed read returns nullopt and leaves the cursor where it was.
class WireReader {
 public:
  explicit WireReader(base::ByteView in) : m_in(in) {}

  // One byte, or nullopt at the end.
  [[nodiscard]] std::optional<std::uint8_t> u8() {
    if (remaining() < 1) return std::nullopt;
    return m_in[m_pos++];
  }

  // A big-endian u32, or nullopt when fewer than 4 bytes are left.
  [[nodiscard]] std::optional<std::uint32_t> u32() {
    if (remaining() < 4) return std::nullopt;
    const auto value = base::load_be<std::uint32_t>(m_in.data() + m_pos);
    m_pos += 4;
    return value;
  }

  // The next n bytes as a view into the input, or nullopt when fewer are left.
  [[nodiscard]] std::optional<base::ByteView> bytes(std::size_t n) {
    if (remaining() < n) return std::nullopt;
    auto out = m_in.subspan(m_pos, n);
    m_pos += n;
    return out;
  }

  // A u32-prefixed string as a view into the input; nullopt when the prefix or the body is
  // cut short, or when the length exceeds max.
  [[nodiscard]] std::optional<base::ByteView> string(std::uint32_t max = UINT32_MAX) {
    const std::size_t start = m_pos;
    auto len = u32();
    if (!len || *len > max || remaining() < *len) {
      m_pos = start;
      return std::nullopt;
    }
    return bytes(*len);
  }

  // True when the next string exists and equals expected exactly; the cursor moves past it
  // only then.
  bool string_equals(std::string_view expected) {
    const std::size_t start = m_pos;
    auto s = string();
    if (s && base::as_chars(*s) == expected) return true;
    m_pos = start;
    return false;
  }

  std::size_t remaining() const { return m_in.size() - m_pos; }
  std::size_t position() const { return m_pos; }
  bool at_end() const { return m_pos == m_in.size(); }

 private:
  base::ByteView m_in;
  std::size_t m_pos = 0;
};

}  // namespace karvel::sshagent
