#include <array>
#include <cstdint>

#include "crypto/ed25519.hpp"

namespace karvel::crypto {
namespace {

__extension__ typedef unsigned __int128 u128;

// An element of GF(2^255 - 19) in five 51-bit limbs, little-endian.
using Fe = std::array<std::uint64_t, 5>;

constexpr std::uint64_t k_mask51 = (std::uint64_t{1} << 51) - 1;

Fe fe_from_bytes(const std::uint8_t* s) {
  auto load64 = [s](int at) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | s[at + i];
    return v;
  };
  const std::uint64_t w0 = load64(0), w1 = load64(8), w2 = load64(16), w3 = load64(24);
  return {w0 & k_mask51, ((w0 >> 51) | (w1 << 13)) & k_mask51, ((w1 >> 38) | (w2 << 26)) & k_mask51,
          ((w2 >> 25) | (w3 << 39)) & k_mask51, (w3 >> 12) & k_mask51};
}

void fe_carry(Fe& h) {
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 4; ++i) {
      h[i + 1] += h[i] >> 51;
      h[i] &= k_mask51;
    }
    h[0] += 19 * (h[4] >> 51);
    h[4] &= k_mask51;
  }
}

Fe fe_add(const Fe& a, const Fe& b) {
  Fe h;
  for (int i = 0; i < 5; ++i) h[i] = a[i] + b[i];
  fe_carry(h);
  return h;
}

Fe fe_sub(const Fe& a, const Fe& b) {
  // a + 2p - b keeps every limb non-negative for carried inputs.
  Fe h{a[0] + 0xFFFFFFFFFFFDA - b[0], a[1] + 0xFFFFFFFFFFFFE - b[1], a[2] + 0xFFFFFFFFFFFFE - b[2],
       a[3] + 0xFFFFFFFFFFFFE - b[3], a[4] + 0xFFFFFFFFFFFFE - b[4]};
  fe_carry(h);
  return h;
}

Fe fe_mul(const Fe& a, const Fe& b) {
  const std::uint64_t b1 = 19 * b[1], b2 = 19 * b[2], b3 = 19 * b[3], b4 = 19 * b[4];
  u128 t[5];
  t[0] = (u128)a[0] * b[0] + (u128)a[1] * b4 + (u128)a[2] * b3 + (u128)a[3] * b2 + (u128)a[4] * b1;
  t[1] =
      (u128)a[0] * b[1] + (u128)a[1] * b[0] + (u128)a[2] * b4 + (u128)a[3] * b3 + (u128)a[4] * b2;
  t[2] =
      (u128)a[0] * b[2] + (u128)a[1] * b[1] + (u128)a[2] * b[0] + (u128)a[3] * b4 + (u128)a[4] * b3;
  t[3] = (u128)a[0] * b[3] + (u128)a[1] * b[2] + (u128)a[2] * b[1] + (u128)a[3] * b[0] +
         (u128)a[4] * b4;
  t[4] = (u128)a[0] * b[4] + (u128)a[1] * b[3] + (u128)a[2] * b[2] + (u128)a[3] * b[1] +
         (u128)a[4] * b[0];
  Fe h;
  for (int i = 0; i < 4; ++i) {
    t[i + 1] += t[i] >> 51;
    h[i] = static_cast<std::uint64_t>(t[i]) & k_mask51;
  }
  h[4] = static_cast<std::uint64_t>(t[4]) & k_mask51;
  h[0] += 19 * static_cast<std::uint64_t>(t[4] >> 51);
  fe_carry(h);
  return h;
}

// The unique representative below p, as 32 little-endian bytes.
std::array<std::uint8_t, 32> fe_to_bytes(Fe h) {
  fe_carry(h);
  // q = 1 exactly when h >= p.
  std::uint64_t q = (h[0] + 19) >> 51;
  for (int i = 1; i < 5; ++i) q = (h[i] + q) >> 51;
  h[0] += 19 * q;
  for (int i = 0; i < 4; ++i) {
    h[i + 1] += h[i] >> 51;
    h[i] &= k_mask51;
  }
  h[4] &= k_mask51;
  std::array<std::uint8_t, 32> out{};
  int bit = 0;
  for (int i = 0; i < 5; ++i) {
    for (int j = 0; j < 51; ++j, ++bit) {
      if ((h[i] >> j) & 1) out[bit / 8] |= static_cast<std::uint8_t>(1u << (bit % 8));
    }
  }
  return out;
}

bool fe_equal(const Fe& a, const Fe& b) {
  return fe_to_bytes(a) == fe_to_bytes(b);
}

bool fe_is_zero(const Fe& a) {
  return fe_to_bytes(a) == std::array<std::uint8_t, 32>{};
}

// a^(2^252 - 3) = a^((p - 5) / 8): bits 251..0 are all one except bit 1.
Fe fe_pow_p58(const Fe& a) {
  Fe r{1, 0, 0, 0, 0};
  for (int bit = 251; bit >= 0; --bit) {
    r = fe_mul(r, r);
    if (bit != 1) r = fe_mul(r, a);
  }
  return r;
}

// The curve constant d = -121665/121666, little-endian.
constexpr std::uint8_t k_d_bytes[32] = {
    0xa3, 0x78, 0x59, 0x13, 0xca, 0x4d, 0xeb, 0x75, 0xab, 0xd8, 0x41, 0x41, 0x4d, 0x0a, 0x70, 0x00,
    0x98, 0xe8, 0x79, 0x77, 0x79, 0x40, 0xc7, 0x8c, 0x73, 0xfe, 0x6f, 0x2b, 0xee, 0x6c, 0x03, 0x52};

bool y_is_canonical(const std::uint8_t* s) {
  // y >= p exactly when y is 2^255 - 19 .. 2^255 - 1: top byte 0x7f, middle bytes 0xff,
  // low byte at least 0xed.
  if ((s[31] & 0x7F) != 0x7F) return true;
  for (int i = 30; i >= 1; --i) {
    if (s[i] != 0xFF) return true;
  }
  return s[0] < 0xED;
}

}  // namespace

bool is_ed25519_point(base::ByteView key) {
  if (key.size() != 32) return false;
  if (!y_is_canonical(key.data())) return false;
  const bool sign = (key[31] >> 7) != 0;

  const Fe one{1, 0, 0, 0, 0};
  const Fe y = fe_from_bytes(key.data());
  const Fe d = fe_from_bytes(k_d_bytes);
  const Fe y2 = fe_mul(y, y);
  const Fe u = fe_sub(y2, one);
  const Fe v = fe_add(fe_mul(d, y2), one);

  // Candidate root x = u v^3 (u v^7)^((p-5)/8); x^2 is u/v or -u/v when u/v is a square.
  const Fe v3 = fe_mul(fe_mul(v, v), v);
  const Fe v7 = fe_mul(fe_mul(v3, v3), v);
  const Fe x = fe_mul(fe_mul(u, v3), fe_pow_p58(fe_mul(u, v7)));
  const Fe vx2 = fe_mul(v, fe_mul(x, x));
  const Fe zero{0, 0, 0, 0, 0};
  if (!fe_equal(vx2, u) && !fe_equal(vx2, fe_sub(zero, u))) return false;

  // x = 0 exactly when u = 0; it has no negative twin to select with the sign bit.
  if (fe_is_zero(u) && sign) return false;
  return true;
}

}  // namespace karvel::crypto
