#pragma once
// A tiny MessagePack byte builder for reader tests, written from the format table so that
// the reader is not checked against the project's own writer.

#include <bit>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/hex.hpp"
#include "msgpack/reader.hpp"

namespace karvel::test {

class Mp {
 public:
  Mp& raw(std::initializer_list<int> bytes) {
    for (int b : bytes) m_b.push_back(static_cast<std::uint8_t>(b));
    return *this;
  }
  Mp& raw(base::ByteView bytes) {
    m_b.insert(m_b.end(), bytes.begin(), bytes.end());
    return *this;
  }
  Mp& nil() { return raw({0xc0}); }
  Mp& boolean(bool v) { return raw({v ? 0xc3 : 0xc2}); }
  // The smallest unsigned form.
  Mp& u(std::uint64_t v) {
    if (v < 0x80) return raw({static_cast<int>(v)});
    if (v <= 0xff) return raw({0xcc}).be(v, 1);
    if (v <= 0xffff) return raw({0xcd}).be(v, 2);
    if (v <= 0xffffffff) return raw({0xce}).be(v, 4);
    return raw({0xcf}).be(v, 8);
  }
  Mp& u64(std::uint64_t v) { return raw({0xcf}).be(v, 8); }
  Mp& u16(std::uint64_t v) { return raw({0xcd}).be(v, 2); }
  Mp& i8(std::int8_t v) { return raw({0xd0, static_cast<std::uint8_t>(v)}); }
  Mp& f32(float v) { return raw({0xca}).be(std::bit_cast<std::uint32_t>(v), 4); }
  Mp& f64(double v) { return raw({0xcb}).be(std::bit_cast<std::uint64_t>(v), 8); }
  Mp& str(std::string_view s) {
    if (s.size() < 32)
      raw({0xa0 | static_cast<int>(s.size())});
    else if (s.size() <= 0xff)
      raw({0xd9}).be(s.size(), 1);
    else
      raw({0xda}).be(s.size(), 2);
    return raw(base::as_bytes(s));
  }
  Mp& bin(std::string_view s) { return raw({0xc4}).be(s.size(), 1).raw(base::as_bytes(s)); }
  Mp& arr(std::uint32_t n) {
    return n < 16 ? raw({0x90 | static_cast<int>(n)}) : raw({0xdd}).be(n, 4);
  }
  Mp& map(std::uint32_t n) {
    return n < 16 ? raw({0x80 | static_cast<int>(n)}) : raw({0xdf}).be(n, 4);
  }

  const base::Bytes& bytes() const { return m_b; }
  operator base::ByteView() const { return m_b; }

 private:
  Mp& be(std::uint64_t v, int width) {
    for (int i = width - 1; i >= 0; --i) m_b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  base::Bytes m_b;
};

// Expected bytes spelled as a sequence of pieces: hex digits (blanks ignored), or raw texts
// written as T("...") meaning "these bytes verbatim".
struct Piece {
  std::string text;
  bool raw;
};
inline Piece H(std::string_view hex) {
  return {std::string(hex), false};
}
inline Piece T(std::string_view text) {
  return {std::string(text), true};
}
inline base::Bytes spell(std::initializer_list<Piece> pieces) {
  base::Bytes out;
  for (const auto& p : pieces) {
    if (p.raw) {
      out.insert(out.end(), p.text.begin(), p.text.end());
      continue;
    }
    std::string digits;
    for (char c : p.text) {
      if (c != ' ') digits += c;
    }
    auto bytes = base::hex_decode(digits);
    if (bytes) out.insert(out.end(), bytes->begin(), bytes->end());
    if (!bytes) out.push_back(0xc1);  // a bad spelling in a test never matches
  }
  return out;
}

// Runs read over the bytes: the value, or the error text.
template <class F>
auto read_over(const Mp& m, F read) {
  msgpack::Reader r(m);
  return read(r);
}

// "ok" when read succeeds, else the error text.
template <class F>
std::string outcome(const Mp& m, F read) {
  auto res = read_over(m, read);
  return res ? std::string("ok") : res.error().message();
}

}  // namespace karvel::test
