#pragma once
// Builds SSH wire bytes for tests: big-endian u32, single bytes, raw text, length-prefixed strings.

#include <cstdint>
#include <string_view>

#include "base/bytes.hpp"

namespace karvel::sshagent::test_wire {

struct Wire {
  base::Bytes out;
  Wire& u32(std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(std::uint8_t(v >> s));
    return *this;
  }
  Wire& byte(std::uint8_t b) {
    out.push_back(b);
    return *this;
  }
  Wire& raw(std::string_view s) {
    out.insert(out.end(), s.begin(), s.end());
    return *this;
  }
  Wire& str(base::ByteView b) {
    u32(std::uint32_t(b.size()));
    out.insert(out.end(), b.begin(), b.end());
    return *this;
  }
  Wire& str(std::string_view s) { return str(base::as_bytes(s)); }
};

}  // namespace karvel::sshagent::test_wire
