// RequiredKeyRef and SignPayload read from MessagePack.

#include <gtest/gtest.h>

#include "msgpack/described.hpp"
#include "msgpack/msgpack_bytes.hpp"
#include "protocol/records.hpp"

namespace karvel::protocol {

using msgpack::read_value;
namespace {

using test::Mp;
using test::outcome;
using test::read_over;

// Map-form encoding of a material::Raw; tests splice its bytes in with raw() wherever a
// public_material value is expected.
Mp raw_material() {
  return std::move(Mp().map(2).str("kind").str("Raw").str("bytes_b64").str("AQID"));
}

// RequiredKeyRef reads from a map keyed by name or by field position, or from a three-element
// array, and its algorithm also accepts a variant index.
TEST(RequiredKeyRefReader, Forms) {
  const RequiredKeyRef plain{KeyAlgorithm::Ed25519, material::Raw{"AQID"}, std::nullopt};
  EXPECT_EQ(read_over(Mp().map(2)
                          .str("algorithm")
                          .str("Ed25519")
                          .str("public_material")
                          .raw(raw_material().bytes()),
                      read_value<RequiredKeyRef>)
                .value(),
            plain);
  // Keys 0 and 1 stand for algorithm and public_material, value 0 selects Ed25519, and a nil hint
  // compares equal to an absent one.
  EXPECT_EQ(read_over(Mp().map(3).str("hint").nil().u(0).u(0).u(1).raw(raw_material().bytes()),
                      read_value<RequiredKeyRef>)
                .value(),
            plain);
  // Array form: index 4 selects RsaPss and the third element fills hint.
  EXPECT_EQ(read_over(Mp().arr(3).u(4).raw(raw_material().bytes()).str("yubikey"),
                      read_value<RequiredKeyRef>)
                .value(),
            (RequiredKeyRef{KeyAlgorithm::RsaPss, material::Raw{"AQID"}, "yubikey"}));

  // The array form needs all three elements even though hint is optional.
  EXPECT_EQ(outcome(Mp().arr(2).u(0).raw(raw_material().bytes()), read_value<RequiredKeyRef>),
            "invalid length 2, expected struct RequiredKeyRef with 3 elements");
  // There are five algorithm variants, so only indexes 0 through 4 are accepted.
  EXPECT_EQ(outcome(Mp().arr(3).u(5).raw(raw_material().bytes()).nil(), read_value<RequiredKeyRef>),
            "invalid value: integer `5`, expected variant index 0 <= i < 5");
  EXPECT_EQ(outcome(Mp().map(1).str("algorithm").u(0), read_value<RequiredKeyRef>),
            "missing field `public_material`");
  // A byte string is read as a sequence of its bytes, and its first byte, 1, is refused as an
  // algorithm.
  EXPECT_EQ(outcome(Mp().bin("\x01"), read_value<RequiredKeyRef>),
            "invalid type: integer `1`, expected enum KeyAlgorithm");
  EXPECT_EQ(outcome(Mp().str("x"), read_value<RequiredKeyRef>),
            "invalid type: string \"x\", expected struct RequiredKeyRef");
  // Nil reads as an empty optional rather than an error.
  EXPECT_EQ(read_over(Mp().nil(), read_value<std::optional<RequiredKeyRef>>).value(), std::nullopt);
}

TEST(SignPayloadReader, Forms) {
  const SignPayload p{"d", "p", "h"};
  // data arrives as a byte string and is still accepted as text.
  EXPECT_EQ(read_over(Mp().map(3)
                          .str("data")
                          .bin("d")
                          .str("payload_type")
                          .str("p")
                          .str("display_hash")
                          .str("h"),
                      read_value<SignPayload>)
                .value(),
            p);
  EXPECT_EQ(
      outcome(
          Mp().map(3).str("data").u(1).str("payload_type").str("p").str("display_hash").str("h"),
          read_value<SignPayload>),
      "invalid type: integer `1`, expected a string");
  EXPECT_EQ(outcome(Mp().map(2).str("data").str("d").str("payload_type").str("p"),
                    read_value<SignPayload>),
            "missing field `display_hash`");
  // The one-byte byte string is a sequence whose first element, the integer 5, is refused as the
  // text of data.
  EXPECT_EQ(outcome(Mp().bin("\x05"), read_value<SignPayload>),
            "invalid type: integer `5`, expected a string");
  // An empty byte string reads as a sequence of length 0.
  EXPECT_EQ(outcome(Mp().bin(""), read_value<SignPayload>),
            "invalid length 0, expected struct SignPayload with 3 elements");
  EXPECT_EQ(outcome(Mp().nil(), read_value<SignPayload>),
            "invalid type: unit value, expected struct SignPayload");
  // Through the optional wrapper, the array form yields the record itself.
  EXPECT_EQ(
      read_over(Mp().arr(3).str("d").str("p").str("h"), read_value<std::optional<SignPayload>>)
          .value(),
      p);
  EXPECT_EQ(read_over(Mp().nil(), read_value<std::optional<SignPayload>>).value(), std::nullopt);
}

}  // namespace
}  // namespace karvel::protocol
