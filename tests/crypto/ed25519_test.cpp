/*
 * Tests the Ed25519 verify, sign and seed functions against libsodium. Signer derives its clamped,
 * reduced secret scalar, and challenge_scalar recomputes h = SHA-512(R || A || M) mod L. Together
 * they let the tests build signatures by hand with an identity key, an identity R, a non-canonical
 * S or a mixed-order key. These show which of them the RFC 8032 check accepts and which the strict
 * check refuses.
 */
#include "crypto/ed25519.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>

#include "base/bytes.hpp"

namespace karvel::crypto {
namespace {

using base::Bytes;
using base::ByteView;

// A key pair from a fixed seed, with its secret scalar for hand-made signatures.
struct Signer {
  std::array<std::uint8_t, 32> pk{};
  std::array<std::uint8_t, 64> sk{};
  std::array<std::uint8_t, 32> scalar{};  // the secret scalar reduced mod L
  explicit Signer(std::uint8_t seed_byte) {
    EXPECT_GE(sodium_init(), 0);
    std::array<std::uint8_t, 32> seed{};
    seed.fill(seed_byte);
    crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
    std::array<std::uint8_t, 64> h{};
    crypto_hash_sha512(h.data(), seed.data(), seed.size());
    // Clamp as key generation does: clear the low three bits, clear the top bit and set the one
    // below it. Then zero the upper half, so the 64-byte reduce acts on the clamped 32 bytes
    // alone.
    h[0] &= 248;
    h[31] &= 127;
    h[31] |= 64;
    std::fill(h.begin() + 32, h.end(), 0);
    // The clamped value can exceed L, so it is reduced so that scalar_mul and scalar_add with it
    // stay in canonical form.
    crypto_core_ed25519_scalar_reduce(scalar.data(), h.data());
  }
  std::array<std::uint8_t, 64> sign(ByteView data) const {
    std::array<std::uint8_t, 64> sig{};
    // Passing a null length pointer skips reporting the length, which is always 64 bytes here.
    crypto_sign_detached(sig.data(), nullptr, data.data(), data.size(), sk.data());
    return sig;
  }
};

// R, A and then M are hashed in this order so that hand-built signatures meet the challenge the
// verifier computes. The 64-byte digest is reduced to a scalar below L.
std::array<std::uint8_t, 32> challenge_scalar(ByteView r, ByteView a, ByteView m) {
  crypto_hash_sha512_state st;
  crypto_hash_sha512_init(&st);
  crypto_hash_sha512_update(&st, r.data(), r.size());
  crypto_hash_sha512_update(&st, a.data(), a.size());
  crypto_hash_sha512_update(&st, m.data(), m.size());
  std::array<std::uint8_t, 64> digest{};
  crypto_hash_sha512_final(&st, digest.data());
  std::array<std::uint8_t, 32> h{};
  crypto_core_ed25519_scalar_reduce(h.data(), digest.data());
  return h;
}

TEST(VerifyEd25519, OrdinarySignatures) {
  ASSERT_GE(sodium_init(), 0);
  const Signer signer(7);
  const Bytes data = base::to_bytes("data to sign");
  auto sig = signer.sign(data);
  EXPECT_TRUE(ed25519_verify_rfc8032(signer.pk, data, sig));

  auto flipped = sig;
  // Flipping the low bit of the last byte changes S.
  flipped[63] ^= 0x01;
  EXPECT_FALSE(ed25519_verify_rfc8032(signer.pk, data, flipped));
  EXPECT_FALSE(ed25519_verify_rfc8032(signer.pk, base::to_bytes("other data"), sig));
  EXPECT_FALSE(ed25519_verify_rfc8032(Signer(8).pk, data, sig));
  // Keys shorter than 32 bytes and signatures shorter than 64 must be refused by length.
  EXPECT_FALSE(ed25519_verify_rfc8032(ByteView(signer.pk).first(31), data, sig));
  EXPECT_FALSE(ed25519_verify_rfc8032(signer.pk, data, ByteView(sig).first(63)));

  // y = 2 has no x on the curve.
  std::array<std::uint8_t, 32> not_a_point{2};
  EXPECT_FALSE(ed25519_verify_rfc8032(not_a_point, data, sig));

  // S + L is the same scalar in a non-canonical form.
  static constexpr std::uint8_t k_l[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58,
                                           0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                                           0,    0,    0,    0,    0,    0,    0,    0,
                                           0,    0,    0,    0,    0,    0,    0,    0x10};
  // Add L to S little-endian, carrying byte to byte. A reduced S has a top byte of at most 0x10,
  // so adding L's 0x10 cannot overflow, and the ASSERT confirms no carry is left.
  auto big_s = sig;
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    carry += unsigned(big_s[32 + i]) + k_l[i];
    big_s[32 + i] = std::uint8_t(carry);
    carry >>= 8;
  }
  ASSERT_EQ(carry, 0u);
  EXPECT_FALSE(ed25519_verify_rfc8032(signer.pk, data, big_s));
}

TEST(VerifyEd25519, SmallOrderPartsAreNotRefused) {
  ASSERT_GE(sodium_init(), 0);
  const Bytes data = base::to_bytes("data to sign");

  // The identity as public key: [h]A vanishes, so R = [S]B verifies.
  {
    // S is random and R = [S]B. The ASSERT_NE shows libsodium refuses this pair while the RFC 8032
    // check must accept it.
    const std::array<std::uint8_t, 32> identity{1};
    std::array<std::uint8_t, 64> sig{};
    crypto_core_ed25519_scalar_random(sig.data() + 32);
    // The noclamp variant makes R exactly [S]B, with no clamping of S.
    ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(sig.data(), sig.data() + 32), 0);
    ASSERT_NE(crypto_sign_verify_detached(sig.data(), data.data(), data.size(), identity.data()),
              0);
    EXPECT_TRUE(ed25519_verify_rfc8032(identity, data, sig));
  }

  const Signer signer(9);
  // R is the identity: S = h * a.
  {
    // Here {1} makes R the identity and leaves S zero until scalar_mul writes h*a into it, so [S]B
    // = [h]A.
    std::array<std::uint8_t, 64> sig{1};
    auto h = challenge_scalar(ByteView(sig).first(32), signer.pk, data);
    crypto_core_ed25519_scalar_mul(sig.data() + 32, h.data(), signer.scalar.data());
    ASSERT_NE(crypto_sign_verify_detached(sig.data(), data.data(), data.size(), signer.pk.data()),
              0);
    EXPECT_TRUE(ed25519_verify_rfc8032(signer.pk, data, sig));
    // Byte 40 lies in S, so changing it breaks the equation.
    sig[40] ^= 1;
    EXPECT_FALSE(ed25519_verify_rfc8032(signer.pk, data, sig));
  }

  // A key with a component of order 4 (A + T, T = 32 zero bytes): a signature verifies when
  // h is a multiple of 4, which some message reaches quickly.
  {
    const std::array<std::uint8_t, 32> t4{};
    std::array<std::uint8_t, 32> mixed{};
    // Adds T to the public key, giving A + T.
    ASSERT_EQ(crypto_core_ed25519_add(mixed.data(), signer.pk.data(), t4.data()), 0);
    std::array<std::uint8_t, 32> r{};
    crypto_core_ed25519_scalar_random(r.data());
    std::array<std::uint8_t, 64> sig{};
    ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(sig.data(), r.data()), 0);
    Bytes message;
    std::array<std::uint8_t, 32> h{};
    // h is little-endian, so when its low byte is a multiple of 4, h is too. Then [h]T vanishes
    // and S = r + h*a satisfies [S]B = R + [h](A + T). About one message in four qualifies.
    for (int i = 0;; ++i) {
      message = base::to_bytes("mixed " + std::to_string(i));
      h = challenge_scalar(ByteView(sig).first(32), mixed, message);
      if (h[0] % 4 == 0) break;
    }
    std::array<std::uint8_t, 32> ha{};
    crypto_core_ed25519_scalar_mul(ha.data(), h.data(), signer.scalar.data());
    crypto_core_ed25519_scalar_add(sig.data() + 32, r.data(), ha.data());
    EXPECT_TRUE(ed25519_verify_rfc8032(mixed, message, sig));
    // Other data gives another h, which breaks the equation.
    EXPECT_FALSE(ed25519_verify_rfc8032(mixed, data, sig));
  }
}

TEST(VerifyEd25519, StrictRefusesWhatThePlainRuleAccepts) {
  const Bytes data = base::to_bytes("data to sign");
  const Signer signer(7);
  const auto sig = signer.sign(data);
  EXPECT_TRUE(ed25519_verify_strict(signer.pk, data, sig));
  EXPECT_FALSE(ed25519_verify_strict(signer.pk, base::to_bytes("other"), sig));
  EXPECT_FALSE(ed25519_verify_strict(ByteView(signer.pk).first(31), data, sig));
  EXPECT_FALSE(ed25519_verify_strict(signer.pk, data, ByteView(sig).first(63)));

  // The identity key with R = identity and S = 0 passes the plain equation for any data.
  const std::array<std::uint8_t, 32> identity{1};
  // R is the identity and S is zero, so [0]B equals R + [h]identity whatever h the data yields.
  const std::array<std::uint8_t, 64> forged{1};
  EXPECT_TRUE(ed25519_verify_rfc8032(identity, data, forged));
  EXPECT_FALSE(ed25519_verify_strict(identity, data, forged));
}

// Filling with 0x42 matches Signer(0x42), whose libsodium key pair is the reference. Ed25519
// signing is deterministic, so the signatures must match byte for byte.
TEST(Ed25519Seed, SignAndPublicKeyMatchLibsodium) {
  Ed25519Seed seed{};
  seed.fill(0x42);
  const Signer reference(0x42);
  EXPECT_EQ(ed25519_public_key_from_seed(seed), reference.pk);
  const Bytes data = base::to_bytes("message");
  EXPECT_EQ(ed25519_sign(seed, data), reference.sign(data));
}

}  // namespace
}  // namespace karvel::crypto
