#include <gtest/gtest.h>
#include <sodium.h>

#include "base/hex.hpp"
#include "crypto/ed25519.hpp"

namespace karvel::crypto {
namespace {

bool point(std::string_view hex) {
  return is_ed25519_point(base::hex_decode(hex).value());
}

TEST(Ed25519Point, DecodingTable) {
  struct Case {
    const char* hex;
    bool valid;
  };
  const Case cases[] = {
      // y = 0: x = sqrt(-1), a small-order point; libsodium's validity check refuses it.
      {"0000000000000000000000000000000000000000000000000000000000000000", true},
      // The base point.
      {"5866666666666666666666666666666666666666666666666666666666666666", true},
      // y = 1 is the neutral point; with the sign bit set x = 0 cannot carry it.
      {"0100000000000000000000000000000000000000000000000000000000000000", true},
      {"0100000000000000000000000000000000000000000000000000000000000080", false},
      // y = p - 1 (x = 0) likewise.
      {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true},
      {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", false},
      // y = 2 has no x on the curve.
      {"0200000000000000000000000000000000000000000000000000000000000000", false},
      // y = p and y = 2^255 - 1 are not canonical.
      {"edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
      {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
      // Random bytes, classified by an independent big-integer implementation.
      {"52f22665a60c12d289185d950ee8813609166f6b113d178d6c0fd3901ff239a1", false},
      {"a095f20f9395650cf9380b8edb224a6b248a1e924e8fd0ae2e1a9492a3305f18", false},
      {"8cb610900f9e347fae886dc6507795ec745c4c3fcb2eb2c73e14934c867ee057", true},
      {"ba72499bfa121e836b2ac15726ee7d6b0af6ab13c38e92cae0d15057b159987f", false},
      {"94cc7411d717f14579b2aa100fbbb34fa593feaed27248b762e3ab5805f0765a", true},
      {"2b9c1d7e0f37c44921bd3f6564eadf7f142a72668c47e223d16edd8c47b46afc", true},
      {"5baee261f53b26152d263ba83b037cd4962e434801256b885e9c9051f320b0db", false},
      {"83f39ea7adbd0d74e6dec7f3dfaecc8f646566641a7ba2660f3011fc3570291c", false},
      {"57990d1a0091268919f25d9d0612df359d6026a240f4589a5d791f1dd97cfefa", true},
      {"5516cdf2f8b8657666bef215b9282bfe20072697e777cea7259cd398fa79a8ef", true},
  };
  for (const auto& c : cases) EXPECT_EQ(point(c.hex), c.valid) << c.hex;
  EXPECT_FALSE(is_ed25519_point(base::Bytes(31, 0)));
  EXPECT_FALSE(is_ed25519_point(base::Bytes(33, 0)));
}

TEST(Ed25519Point, AcceptsEveryGeneratedPublicKey) {
  ASSERT_GE(sodium_init(), 0);
  for (int i = 0; i < 200; ++i) {
    std::uint8_t pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(pk, sk);
    ASSERT_TRUE(is_ed25519_point(pk)) << base::hex_encode(pk);
  }
}

}  // namespace
}  // namespace karvel::crypto
