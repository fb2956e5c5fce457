#pragma once
// A tiny MessagePack builder for the reply reader tests: every form spelled out by hand
// (including the non-shortest ones a peer may choose), independent of the library's writer.

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/bytes.hpp"

namespace karvel::protocol::reply_test {

class Mp {
 public:
  Mp& raw(std::initializer_list<std::uint8_t> bytes) {
    m_out.insert(m_out.end(), bytes.begin(), bytes.end());
    return *this;
  }
  Mp& raw(base::ByteView bytes) {
    m_out.insert(m_out.end(), bytes.begin(), bytes.end());
    return *this;
  }
  Mp& nil() { return raw({0xc0}); }
  Mp& boolean(bool v) { return raw({std::uint8_t(v ? 0xc3 : 0xc2)}); }
  // Shortest unsigned form.
  Mp& u(std::uint64_t v) {
    if (v < 128) return raw({std::uint8_t(v)});
    if (v < 256) return raw({0xcc, std::uint8_t(v)});
    if (v < 65536) return put(0xcd, v, 2);
    if (v <= 0xffffffffu) return put(0xce, v, 4);
    return put(0xcf, v, 8);
  }
  // A fixed unsigned or signed width: marker 0xcc..0xcf or 0xd0..0xd3.
  Mp& sized(std::uint8_t marker, std::uint64_t bits) {
    static constexpr int k_widths[] = {1, 2, 4, 8};
    return put(marker, bits, k_widths[marker & 3]);
  }
  Mp& neg_fix(std::int8_t v) { return raw({std::uint8_t(v)}); }
  Mp& f64(double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, 8);
    return put(0xcb, bits, 8);
  }
  Mp& f32(float v) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, 4);
    return put(0xca, bits, 4);
  }
  Mp& str(std::string_view s) {
    if (s.size() < 32) {
      raw({std::uint8_t(0xa0 | s.size())});
    } else if (s.size() < 256) {
      raw({0xd9, std::uint8_t(s.size())});
    } else if (s.size() < 65536) {
      put(0xda, s.size(), 2);
    } else {
      put(0xdb, s.size(), 4);
    }
    return raw(base::as_bytes(s));
  }
  Mp& bin(std::string_view s) {
    if (s.size() < 256) {
      raw({0xc4, std::uint8_t(s.size())});
    } else if (s.size() < 65536) {
      put(0xc5, s.size(), 2);
    } else {
      put(0xc6, s.size(), 4);
    }
    return raw(base::as_bytes(s));
  }
  Mp& arr(std::uint32_t n) {
    if (n < 16) return raw({std::uint8_t(0x90 | n)});
    if (n < 65536) return put(0xdc, n, 2);
    return put(0xdd, n, 4);
  }
  Mp& map(std::uint32_t n) {
    if (n < 16) return raw({std::uint8_t(0x80 | n)});
    if (n < 65536) return put(0xde, n, 2);
    return put(0xdf, n, 4);
  }
  // bin 8 of 16 bytes: 0x00, 0x01, ... 0x0f plus seed.
  Mp& uuid(std::uint8_t seed = 0) {
    raw({0xc4, 0x10});
    for (std::uint8_t i = 0; i < 16; ++i) m_out.push_back(std::uint8_t(i + seed));
    return *this;
  }
  Mp& append(const Mp& other) { return raw(base::ByteView(other.m_out)); }
  // Lets a helper that appends several values join a chain: Mp().map(4).with(fields).
  template <class F>
  Mp& with(F&& f) {
    f(*this);
    return *this;
  }

  const base::Bytes& bytes() const { return m_out; }
  operator base::ByteView() const { return m_out; }

 private:
  Mp& put(std::uint8_t marker, std::uint64_t v, int width) {
    m_out.push_back(marker);
    for (int i = width - 1; i >= 0; --i) m_out.push_back(std::uint8_t(v >> (8 * i)));
    return *this;
  }

  base::Bytes m_out;
};

// The UUID that Mp::uuid(seed) writes.
inline base::Uuid test_uuid(std::uint8_t seed = 0) {
  base::Uuid id;
  for (std::uint8_t i = 0; i < 16; ++i) id.bytes[i] = std::uint8_t(i + seed);
  return id;
}

}  // namespace karvel::protocol::reply_test
