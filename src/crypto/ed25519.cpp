// Ed25519 through libsodium.
//
// libsodium's crypto_sign_verify_detached is stricter than RFC 8032: it also refuses
// small-order public keys and small-order R. For the plain rule a signature it accepts is
// accepted at once. Otherwise the cofactorless equation R == [S]B - [h]A is evaluated with
// libsodium's point arithmetic, which takes any curve point, so only the equation and a
// canonical S decide. That slow road is taken only by signatures that are about to be
// refused anyway or by such unusual keys.

#include "crypto/ed25519.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>

#include "crypto/sha.hpp"
#include "crypto/sodium.hpp"
#include "crypto/wipe.hpp"

namespace karvel::crypto {
namespace {

using base::ByteView;

using Point = std::array<std::uint8_t, 32>;

// The group order L = 2^252 + 27742317777372353535851937790883648493, little-endian.
constexpr std::array<std::uint8_t, 32> k_group_order = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

constexpr Point k_identity = {1};

// True when the little-endian scalar is below L.
bool is_canonical_scalar(ByteView s) {
  for (std::size_t i = 32; i-- > 0;) {
    if (s[i] < k_group_order[i]) return true;
    if (s[i] > k_group_order[i]) return false;
  }
  return false;  // equal to L
}

// [scalar]point by double-and-add over complete addition; point may have any order.
bool scalar_mult_any(Point& out, const std::uint8_t* scalar, const Point& point) {
  Point acc = k_identity;
  for (int bit = 255; bit >= 0; --bit) {
    if (crypto_core_ed25519_add(acc.data(), acc.data(), acc.data()) != 0) return false;
    if ((scalar[bit / 8] >> (bit % 8)) & 1) {
      if (crypto_core_ed25519_add(acc.data(), acc.data(), point.data()) != 0) return false;
    }
  }
  out = acc;
  return true;
}

bool verify_equation(const Point& key, ByteView data, ByteView signature) {
  const std::uint8_t* r = signature.data();
  const std::uint8_t* s = signature.data() + 32;

  const Sha512Digest digest = Sha512().update(ByteView(r, 32)).update(key).update(data).finish();
  std::array<std::uint8_t, 32> h{};
  crypto_core_ed25519_scalar_reduce(h.data(), digest.data());

  Point s_base = k_identity;  // [0]B is the identity, which libsodium will not return
  if (!sodium_is_zero(s, 32) && crypto_scalarmult_ed25519_base_noclamp(s_base.data(), s) != 0)
    return false;
  Point h_key{};
  if (!scalar_mult_any(h_key, h.data(), key)) return false;
  Point expected_r{};
  if (crypto_core_ed25519_sub(expected_r.data(), s_base.data(), h_key.data()) != 0) return false;
  return std::equal(expected_r.begin(), expected_r.end(), r);
}

}  // namespace

bool ed25519_verify_strict(ByteView public_key, ByteView message, ByteView signature) {
  if (public_key.size() != crypto_sign_PUBLICKEYBYTES || signature.size() != crypto_sign_BYTES)
    return false;
  ensure_sodium();
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                     public_key.data()) == 0;
}

bool ed25519_verify_rfc8032(ByteView public_key, ByteView message, ByteView signature) {
  if (public_key.size() != crypto_sign_PUBLICKEYBYTES || signature.size() != crypto_sign_BYTES)
    return false;
  if (!is_ed25519_point(public_key)) return false;
  if (!is_canonical_scalar(signature.subspan(32))) return false;
  if (ed25519_verify_strict(public_key, message, signature)) return true;
  Point key{};
  std::copy(public_key.begin(), public_key.end(), key.begin());
  return verify_equation(key, message, signature);
}

Ed25519PublicKey ed25519_public_key_from_seed(const Ed25519Seed& seed) {
  ensure_sodium();
  Ed25519PublicKey pk{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  wipe(sk);
  return pk;
}

Ed25519Signature ed25519_sign(const Ed25519Seed& seed, ByteView message) {
  ensure_sodium();
  Ed25519PublicKey pk{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  Ed25519Signature sig{};
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), sk.data());
  wipe(sk);
  return sig;
}

}  // namespace karvel::crypto
