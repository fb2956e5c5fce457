/*
 * Checks the decoders that first buffer MessagePack into a Content tree and then read typed values
 * out of it. Each case compares either the decoded value or the exact error message.
 * decode_key_public_material is shown accepting its tag and fields in many layouts, and rejecting
 * bad input with fixed texts. read_msgpack_content is checked for the kind it records per item,
 * its nesting limit and truncated input. The read_content_* helpers are checked as they turn a
 * buffered Content into JSON, integers and strings.
 */
#include "protocol/buffered_content.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "msgpack_bytes.hpp"
#include "protocol/read_key_material.hpp"

namespace karvel::protocol {

using msgpack::DecodeResult;
namespace {

using test::Mp;
using test::outcome;
using test::read_over;

// Every form in TagAnywhere must decode to this same Raw value, whatever order or encoding carries
// its kind and bytes_b64.
const KeyPublicMaterial k_raw = material::Raw{"AQID"};

TEST(KeyPublicMaterialReader, TagAnywhere) {
  // Each form encodes that Raw material in a different way. The kind may follow the field, or be
  // given as a variant index (3 is Raw, the last of the four variants listed in the
  // unknown-variant error). It may also lead a two-element array, or come as byte strings. A field
  // may be named by its position, 0 for bytes_b64, even in the eight-byte u64 form. Unknown names
  // and positions are skipped together with their values.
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
    auto got = read_over(f.input, decode_key_public_material);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, k_raw);
  }
  // The other variants decode too; here the kind sits between SshFingerprint's two fields.
  EXPECT_EQ(read_over(Mp().map(3)
                          .str("fingerprint")
                          .str("F")
                          .str("kind")
                          .str("SshFingerprint")
                          .str("pubkey_blob_b64")
                          .str("B"),
                      decode_key_public_material)
                .value(),
            KeyPublicMaterial(material::SshFingerprint{"F", "B"}));
  // Array form with a numeric tag: index 1 selects EvmAddress.
  EXPECT_EQ(read_over(Mp().arr(2).u(1).str("0xab"), decode_key_public_material).value(),
            KeyPublicMaterial(material::EvmAddress{"0xab"}));
  // digest_hex arrives as a byte string and is still accepted as the text field.
  EXPECT_EQ(read_over(Mp().map(2).str("kind").str("X509SpkiSha256").str("digest_hex").bin("ff"),
                      decode_key_public_material)
                .value(),
            KeyPublicMaterial(material::X509SpkiSha256{"ff"}));
}

TEST(KeyPublicMaterialReader, Errors) {
  struct Case {
    std::string name;
    Mp input;
    std::string error;
  };
  // Index 4 is one past the four variants. Positive fixint and u64 positions are accepted above,
  // while u16 and i8 zeros are refused here. The reserved c1 marker fails even as the value of an
  // unknown field, so skipped values are still parsed. In array form the length errors count the
  // elements after the tag, so Raw with three elements reports 2 against 1 expected. Non-UTF-8
  // text gives a UTF-8 error at the top level, but a byte-array error where a string field is
  // expected.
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
    EXPECT_EQ(outcome(c.input, decode_key_public_material), c.error);
  }
}

// Each kind records the MessagePack form actually used, not the smallest type that fits the value.
// So u16(2) stays U16, and the negative fixint ff reads as I8 like i8(-3). Text that is not UTF-8
// falls back to Bytes. The ext8 item (c7, length 1, type 9, data z) becomes Wrapped.
TEST(BufferedContent, KindsKeepTheirWidth) {
  Mp all;
  all.arr(9)
      .u(1)
      .u16(2)
      .i8(-3)
      .raw({0xff})
      .f32(0.5f)
      .raw({0xa1, 0xff})
      .bin("b")
      .nil()
      .raw({0xc7, 1, 9, 'z'});
  auto content = read_over(all, read_msgpack_content);  // borrows from `all`
  ASSERT_TRUE(content);
  using K = Content::Kind;
  const K kinds[] = {K::U8, K::U16, K::I8, K::I8, K::F32, K::Bytes, K::Bytes, K::Unit, K::Wrapped};
  ASSERT_EQ(content->items.size(), 9u);
  for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(content->items[i].kind, kinds[i]) << i;
  // The Wrapped item holds one child whose two items are the extension type, as a signed value,
  // and its payload.
  const auto& ext = content->items[8].items.at(0);
  EXPECT_EQ(ext.items.at(0).signed_value, 9);
  EXPECT_EQ(ext.items.at(1).text(), "z");

  Mp deep;
  // 1100 nested single-entry maps exceed the reader's nesting limit before the final nil is
  // reached.
  for (int i = 0; i < 1100; ++i) deep.map(1).str("k");
  deep.nil();
  EXPECT_EQ(outcome(deep, read_msgpack_content), "depth limit exceeded");
  // An array32 header that claims 0xffffffff items, with nothing after it, ends in an IO error
  // when the first element's marker is missing.
  EXPECT_EQ(outcome(Mp().raw({0xdd, 0xff, 0xff, 0xff, 0xff}), read_msgpack_content),
            "IO error while reading marker: failed to fill whole buffer");
}

// Buffers m as Content; callers use .value() only where the input is well-formed.
DecodeResult<Content> content_of(const Mp& m) {
  return read_over(m, read_msgpack_content);
}

// Folds both stages into one string so table rows can compare a single text. A buffering failure
// gives the Content error; otherwise the result is the JSON conversion's dump or its error.
std::string json_text(const Mp& m) {
  auto c = content_of(m);
  if (!c) return c.error().message();
  auto v = read_content_json_value(*c);
  return v ? v->dump() : v.error().message();
}

TEST(BufferedContent, JsonValues) {
  struct Case {
    std::string name;
    Mp input;
    std::string json;
  };
  // Rules shown here: NaN becomes null, and a repeated key keeps its last value. A byte-string key
  // is accepted after a text key but refused as the first key. Integer keys, byte-string values
  // and extension values are refused.
  const Case cases[] = {
      {"nil", Mp().nil(), "null"},
      {"NaN", Mp().f64(std::nan("")), "null"},
      {"positive i8", Mp().i8(5), "5"},
      {"negative i64", Mp().raw({0xd3, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe}), "-2"},
      {"last of a repeated key", Mp().map(3).str("a").u(1).str("b").u(2).str("a").u(3),
       R"({"a":3,"b":2})"},
      {"byte-string key among texts", Mp().map(2).str("a").u(1).bin("c").u(2), R"({"a":1,"c":2})"},
      {"byte-string key first", Mp().map(1).bin("c").u(2),
       "invalid type: byte array, expected a string key"},
      {"integer key", Mp().map(2).str("a").u(1).u(7).u(2),
       "invalid type: integer `7`, expected a string"},
      {"array", Mp().arr(2).str("x").boolean(false), R"(["x",false])"},
      {"byte string", Mp().bin("x"), "invalid type: byte array, expected any valid JSON value"},
      {"extension", Mp().raw({0xd4, 0, 0}),
       "invalid type: newtype struct, expected any valid JSON value"},
      {"empty map", Mp().map(0), "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json_text(c.input), c.json);
  }

  // 0.1f widens to the exact double of the float, 0.100000001490116..., not to the double nearest
  // 0.1.
  auto f32 = content_of(Mp().f32(0.1f));
  auto v = read_content_json_value(*f32).value();
  EXPECT_EQ(v.get<double>(), 0.100000001490116119384765625);
  // A non-negative i8 converts to an unsigned JSON number.
  EXPECT_TRUE(read_content_json_value(content_of(Mp().i8(5)).value()).value().is_number_unsigned());
}

// u64 accepts the full unsigned range but refuses a negative as a value error, and a float or text
// as a type error. String lists also take byte-string elements. An optional string reads nil as
// nullopt and refuses bytes that are not UTF-8.
TEST(BufferedContent, LeafReaders) {
  auto u64 = [](const Mp& m) {
    auto v = read_content_u64(content_of(m).value());
    return v ? std::to_string(*v) : v.error().message();
  };
  EXPECT_EQ(u64(Mp().u64(18446744073709551615ull)), "18446744073709551615");
  EXPECT_EQ(u64(Mp().i8(-1)), "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(u64(Mp().f64(1.5)), "invalid type: floating point `1.5`, expected u64");
  EXPECT_EQ(u64(Mp().str("1")), "invalid type: string \"1\", expected u64");

  auto list = [](const Mp& m) {
    auto v = read_content_string_list(content_of(m).value());
    return v ? std::to_string(v->size()) : v.error().message();
  };
  EXPECT_EQ(list(Mp().arr(0)), "0");
  EXPECT_EQ(list(Mp().arr(2).str("a").bin("b")), "2");
  EXPECT_EQ(list(Mp().nil()), "invalid type: unit value, expected a sequence");
  EXPECT_EQ(list(Mp().arr(2).str("a").u(1)), "invalid type: integer `1`, expected a string");

  EXPECT_EQ(read_content_optional_string(content_of(Mp().nil()).value()).value(), std::nullopt);
  EXPECT_EQ(read_content_optional_string(content_of(Mp().bin("\xff")).value()).error().message(),
            "invalid value: byte array, expected a string");
}

}  // namespace
}  // namespace karvel::protocol
