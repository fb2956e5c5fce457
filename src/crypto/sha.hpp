#pragma once
// SHA-256 and SHA-512, one-shot and incremental.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/bytes.hpp"

namespace karvel::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;
using Sha512Digest = std::array<std::uint8_t, 64>;

// The SHA-256 digest of data. Never fails.
Sha256Digest sha256(base::ByteView data);
// The SHA-512 digest of data. Never fails.
Sha512Digest sha512(base::ByteView data);

// Incremental SHA-256: update() any number of times, then finish() once.
class Sha256 {
 public:
  Sha256();
  Sha256& update(base::ByteView data);
  Sha256& update(std::string_view text) { return update(base::as_bytes(text)); }
  Sha256Digest finish();

 private:
  alignas(16) std::array<std::uint8_t, 128> m_state;
};

// Incremental SHA-512: update() any number of times, then finish() once.
class Sha512 {
 public:
  Sha512();
  Sha512& update(base::ByteView data);
  Sha512& update(std::string_view text) { return update(base::as_bytes(text)); }
  Sha512Digest finish();

 private:
  alignas(16) std::array<std::uint8_t, 256> m_state;
};

}  // namespace karvel::crypto
