#pragma once
// Builds SSH wire bytes for tests: big-endian u32, single bytes, raw text, length-prefixed
// strings, and the blob of an Ed25519 public key.

#include <cstdint>
#include <string_view>

#include "base/bytes.hpp"

namespace karvel::testing {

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
  Wire& raw(base::ByteView b) {
    out.insert(out.end(), b.begin(), b.end());
    return *this;
  }
  Wire& str(base::ByteView b) {
    u32(std::uint32_t(b.size()));
    out.insert(out.end(), b.begin(), b.end());
    return *this;
  }
  Wire& str(std::string_view s) { return str(base::as_bytes(s)); }
};

// The SSH public-key blob of an Ed25519 key: string "ssh-ed25519", string key.
inline base::Bytes ssh_ed25519_blob(base::ByteView public_key) {
  return Wire{}.str("ssh-ed25519").str(public_key).out;
}

}  // namespace karvel::testing
