// KeyPublicMaterial read from MessagePack: internally tagged by "kind", anywhere in a map or
// first in an array.

#include <gtest/gtest.h>

#include "msgpack/described.hpp"
#include "msgpack/msgpack_bytes.hpp"
#include "protocol/records.hpp"

namespace karvel::protocol {
namespace {

using test::Mp;
using test::outcome;
using test::read_over;

// The value that every form in TagAnywhere must decode to.
const KeyPublicMaterial k_raw = material::Raw{"AQID"};

// Each form encodes Raw with bytes_b64 "AQID" in a different way. The tag may follow the fields,
// or it may be a variant index: 3 selects Raw, the fourth in the order SshFingerprint, EvmAddress,
// X509SpkiSha256, Raw. The tag may also lead an array. Keys and tag may be byte strings, and a
// field may be named by its position, either as a small integer or in the 0xcf 64-bit unsigned
// form.
TEST(KeyPublicMaterialReader, TagAnywhere) {
  const struct {
    std::string name;
    Mp input;
  } forms[] = {
      {"tag last", Mp().map(2).str("bytes_b64").str("AQID").str("kind").str("Raw")},
      {"tag by index", Mp().map(2).str("kind").u(3).str("bytes_b64").str("AQID")},
      {"array form", Mp().arr(2).str("Raw").str("AQID")},
      {"byte-string keys and tag", Mp().map(2).bin("kind").bin("Raw").bin("bytes_b64").bin("AQID")},
      {"field by position", Mp().map(2).str("kind").str("Raw").u(0).str("AQID")},
      {"field by position as u64",
       Mp().map(2).str("kind").str("Raw").raw({0xcf, 0, 0, 0, 0, 0, 0, 0, 0}).str("AQID")},
      {"unknown name dropped",
       Mp().map(3).str("kind").str("Raw").str("extra").u(1).str("bytes_b64").str("AQID")},
      {"unknown position dropped",
       Mp().map(3).str("kind").str("Raw").u(1).map(1).str("x").nil().str("bytes_b64").str("AQID")},
  };
  for (const auto& f : forms) {
    SCOPED_TRACE(f.name);
    // Unknown names and positions are skipped together with their whole value, such as the nested
    // map under position 1, since Raw has only field 0.
    auto got = read_over(f.input, msgpack::read_value<KeyPublicMaterial>);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, k_raw);
  }
  EXPECT_EQ(read_over(Mp().map(3)
                          .str("fingerprint")
                          .str("F")
                          .str("kind")
                          .str("SshFingerprint")
                          .str("pubkey_blob_b64")
                          .str("B"),
                      msgpack::read_value<KeyPublicMaterial>)
                .value(),
            KeyPublicMaterial(material::SshFingerprint{"F", "B"}));
  // Index 1 selects EvmAddress in the array form, and the X509 case shows that a byte-string value
  // is accepted for a string field.
  EXPECT_EQ(read_over(Mp().arr(2).u(1).str("0xab"), msgpack::read_value<KeyPublicMaterial>).value(),
            KeyPublicMaterial(material::EvmAddress{"0xab"}));
  EXPECT_EQ(read_over(Mp().map(2).str("kind").str("X509SpkiSha256").str("digest_hex").bin("ff"),
                      msgpack::read_value<KeyPublicMaterial>)
                .value(),
            KeyPublicMaterial(material::X509SpkiSha256{"ff"}));
}

// Positions are accepted only in the forms TagAnywhere uses: the same 0 as a 16-bit unsigned or
// 8-bit signed integer is rejected. The reserved 0xc1 marker fails even inside a value that would
// be dropped. Invalid UTF-8 at the top level reports the bad sequence, while inside a field it
// reports a byte array where a string was expected.
TEST(KeyPublicMaterialReader, Errors) {
  struct Case {
    std::string name;
    Mp input;
    std::string error;
  };
  // Index 4 is out of range for the four variants. Array lengths count fields after the tag, so a
  // four-element SshFingerprint array reports 3 against 2. Empty arrays, like empty maps, report
  // the missing tag. The cut-short map declares two entries but ends after the second key.
  const Case cases[] = {
      {"tag index out of range", Mp().map(1).str("kind").u(4),
       "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {"unknown tag", Mp().map(1).str("kind").str("Rsa"),
       "unknown variant `Rsa`, expected one of `SshFingerprint`, `EvmAddress`, `X509SpkiSha256`, "
       "`Raw`"},
      {"tag twice", Mp().map(2).str("kind").str("Raw").str("kind").str("Raw"),
       "duplicate field `kind`"},
      {"reserved marker",
       Mp().map(3).str("kind").str("Raw").str("x").raw({0xc1}).str("bytes_b64").str("A"),
       "wrong msgpack marker Reserved"},
      {"position as u16", Mp().map(2).str("kind").str("Raw").u16(0).str("AQID"),
       "invalid type: integer `0`, expected field identifier"},
      {"position as i8", Mp().map(2).str("kind").str("Raw").i8(0).str("AQID"),
       "invalid type: integer `0`, expected field identifier"},
      {"nil key", Mp().map(2).str("kind").str("Raw").nil().str("AQID"),
       "invalid type: unit value, expected field identifier"},
      {"field twice",
       Mp().map(3).str("kind").str("Raw").str("bytes_b64").str("A").str("bytes_b64").str("B"),
       "duplicate field `bytes_b64`"},
      {"field missing", Mp().map(2).str("kind").str("SshFingerprint").str("fingerprint").str("A"),
       "missing field `pubkey_blob_b64`"},
      {"array too short", Mp().arr(2).str("SshFingerprint").str("A"),
       "invalid length 1, expected struct variant KeyPublicMaterial::SshFingerprint with 2 "
       "elements"},
      {"array one too long", Mp().arr(3).str("Raw").str("A").str("B"),
       "invalid length 2, expected 1 element in sequence"},
      {"array too long", Mp().arr(4).str("SshFingerprint").str("A").str("B").str("C"),
       "invalid length 3, expected 2 elements in sequence"},
      {"empty array", Mp().arr(0), "missing field `kind`"},
      {"empty map", Mp().map(0), "missing field `kind`"},
      {"map without tag", Mp().map(1).str("bytes_b64").str("A"), "missing field `kind`"},
      {"text", Mp().str("Raw"),
       "invalid type: string \"Raw\", expected internally tagged enum KeyPublicMaterial"},
      {"byte string", Mp().bin("Raw"),
       "invalid type: byte array, expected internally tagged enum KeyPublicMaterial"},
      {"nil", Mp().nil(),
       "invalid type: unit value, expected internally tagged enum KeyPublicMaterial"},
      {"extension", Mp().raw({0xd5, 1, 2, 3}),
       "invalid type: newtype struct, expected internally tagged enum KeyPublicMaterial"},
      {"text not UTF-8", Mp().raw({0xa1, 0xff}),
       "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"field text not UTF-8", Mp().arr(2).str("Raw").raw({0xa1, 0xff}),
       "invalid value: byte array, expected a string"},
      {"field of the wrong type", Mp().arr(2).str("Raw").u(1),
       "invalid type: integer `1`, expected a string"},
      {"input cut short", Mp().map(2).str("kind").str("Raw").str("bytes_b64"),
       "IO error while reading marker: failed to fill whole buffer"},
      {"tag a map", Mp().map(1).str("kind").map(0),
       "invalid type: map, expected variant identifier"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(c.input, msgpack::read_value<KeyPublicMaterial>), c.error);
  }
}

}  // namespace
}  // namespace karvel::protocol
