/*
 * Checks the enrollment offer, a two-entry MessagePack map of r and s, base64url-encoded without
 * padding. It also checks the invite query string and shareable link built from it, the selector
 * digest, and X25519 public-key derivation. Expected values are fixed strings, so any change to
 * map layout, string markers, escaping or hashing fails them.
 */
#include "protocol/offer.hpp"

#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "base/hex.hpp"

namespace karvel::protocol {
namespace {

// Encodes the pair, checks that the text uses only the URL-safe alphabet with no padding, then
// decodes it. A failed decode yields empty bytes, so the caller's comparisons fail instead of
// throwing.
base::Bytes decoded_offer(std::string_view r, std::string_view s) {
  const std::string text = encode_offer(r, s);
  EXPECT_EQ(text.find_first_of("+/="), std::string::npos) << text;
  auto bytes = base::base64url_decode(text);
  EXPECT_TRUE(bytes.has_value()) << text;
  return bytes.value_or(base::Bytes{});
}

TEST(EnrollmentOffer, MatchesIndependentEncoding) {
  // Produced by python3-msgpack and urlsafe_b64encode with the padding removed.
  std::string s;
  // Four copies of 16 characters make 64 characters, too long for the short string form, so s
  // needs the marker with a one-byte length.
  for (int i = 0; i < 4; ++i) s += "0123456789abcdef";
  EXPECT_EQ(encode_offer("https://relay.example", s),
            "gqFytWh0dHBzOi8vcmVsYXkuZXhhbXBsZaFz2UAwMTIzNDU2Nzg5YWJjZGVmMDEyMzQ1Njc4OWFiY2RlZj"
            "AxMjM0NTY3ODlhYmNkZWYwMTIzNDU2Nzg5YWJjZGVm");
  EXPECT_EQ(encode_offer("", ""), "gqFyoKFzoA");
}

TEST(EnrollmentOffer, BytesThatAreNotUtf8AreCarriedAsGiven) {
  // The keys are r then s, in that order, each a one-character short string; the 0xFF byte in r is
  // copied through with length 2 and no UTF-8 check.
  const base::Bytes expected = {0x82, 0xA1, 'r', 0xA2, 0xFF, 'x', 0xA1, 's', 0xA1, 'k'};
  EXPECT_EQ(decoded_offer("\xFFx", "k"), expected);
}

TEST(EnrollmentOffer, ShortestStringMarker) {
  struct Case {
    std::size_t length;
    std::vector<std::uint8_t> marker;
  };
  // Each length sits on a marker boundary. Up to 31 fits in 0xA0 plus the length (31 gives 0xBF),
  // 32 to 255 use 0xD9 with one length byte, up to 65535 use 0xDA with two big-endian bytes, and
  // 65536 needs 0xDB with four.
  const Case cases[] = {
      {0, {0xA0}},
      {31, {0xBF}},
      {32, {0xD9, 0x20}},
      {64, {0xD9, 0x40}},
      {255, {0xD9, 0xFF}},
      {256, {0xDA, 0x01, 0x00}},
      {65535, {0xDA, 0xFF, 0xFF}},
      {65536, {0xDB, 0x00, 0x01, 0x00, 0x00}},
  };
  for (const auto& c : cases) {
    const std::string s(c.length, 'x');
    const auto bytes = decoded_offer("", s);
    // With r empty, everything before the value of s is fixed, so the marker starts right after
    // these six bytes.
    const base::Bytes head = {0x82, 0xA1, 'r', 0xA0, 0xA1, 's'};
    ASSERT_EQ(bytes.size(), head.size() + c.marker.size() + c.length) << c.length;
    EXPECT_TRUE(std::equal(head.begin(), head.end(), bytes.begin())) << c.length;
    EXPECT_TRUE(std::equal(c.marker.begin(), c.marker.end(), bytes.begin() + head.size()))
        << c.length;
  }
}

TEST(EnrollmentOffer, InviteQueryEncoding) {
  struct Case {
    const char* name;
    std::string r, s, query;
  };
  // Letters, digits, '-', '.', '_' and '*' stay as they are, and a space becomes '+'. '~', '+' and
  // every other byte, including each UTF-8 byte, are percent-encoded in uppercase hex.
  const Case cases[] = {
      {"empty", "", "", "karvel://invite?r=&s="},
      {"relay URL", "https://relay.example/x?y", "ab",
       "karvel://invite?r=https%3A%2F%2Frelay.example%2Fx%3Fy&s=ab"},
      {"unreserved and space", "a b+c~d*e-f.g_h", "Z9",
       "karvel://invite?r=a+b%2Bc%7Ed*e-f.g_h&s=Z9"},
      {"UTF-8 and reserved", "\xC3\xA9&=%", "\x01", "karvel://invite?r=%C3%A9%26%3D%25&s=%01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(offer_query(c.r, c.s), c.query);
  }
}

TEST(EnrollmentOffer, ShareableLinkTrimsTrailingSlashes) {
  const std::string offer = encode_offer("r", "s");
  EXPECT_EQ(offer_link_query("join.example", "r", "s"), "https://join.example/i/" + offer);
  // Trailing slashes are stripped from the host, so "///" leaves an empty host; no scheme is
  // removed, so one given in the host is kept and appears twice.
  EXPECT_EQ(offer_link_query("join.example///", "r", "s"), "https://join.example/i/" + offer);
  EXPECT_EQ(offer_link_query("///", "r", "s"), "https:///i/" + offer);
  EXPECT_EQ(offer_link_query("https://x/a/", "r", "s"), "https://https://x/a/i/" + offer);
}

TEST(EnrollmentSelector, HashesPrefixThenInput) {
  // Both digests are fixed, so any change to what is hashed, or in what order, changes them.
  EXPECT_EQ(enroll_selector({}),
            "ec8313d57fa3db4823076ca1240ca05602eb5e6540b796a564e9c3715b7d5fb5");
  std::string secret;
  for (int i = 0; i < 4; ++i) secret += "0123456789abcdef";
  EXPECT_EQ(enroll_selector(base::as_bytes(secret)),
            "5f11dc69fa82c021da36da1942f37973b34e153c85f0d2c6c140bfb397c51575");
}

TEST(X25519, Rfc7748AliceVector) {
  auto secret_bytes =
      base::hex_decode("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a").value();
  std::array<std::uint8_t, 32> secret{};
  std::copy(secret_bytes.begin(), secret_bytes.end(), secret.begin());
  // The copy lets the test confirm that deriving the public key leaves the caller's secret array
  // unmodified.
  const auto before = secret;
  EXPECT_EQ(base::hex_encode(x25519_public_from_secret(secret)),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(secret, before);
}

}  // namespace
}  // namespace karvel::protocol
