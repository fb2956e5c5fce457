// The MessagePack reader: the record engine driven by a description, leaf readers, JSON
// values, skipping, and the texts of its errors.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "base/value_text.hpp"
#include "msgpack/described.hpp"
#include "msgpack/msgpack_bytes.hpp"

namespace karvel::msgpack {

using base::format_float_plain;
using base::InSequence;
using base::ValueDescription;
using base::with_count;
namespace {

using test::Mp;

// Three required texts: the record shape used throughout these tests.
struct SignPayload {
  std::string data;
  std::string payload_type;
  std::string display_hash;
  bool operator==(const SignPayload&) const = default;

  static constexpr std::string_view record_name = "SignPayload";
  template <class V, class Self>
  static void describe(V& v, Self& self) {
    // The order of these calls fixes each field's position: data is 0, payload_type 1 and
    // display_hash 2, used both for arrays and for integer keys in a map.
    v.required("data", self.data);
    v.required("payload_type", self.payload_type);
    v.required("display_hash", self.display_hash);
  }
};

// Each call builds a fresh Reader over the bytes, so cases never share a read position or a depth
// budget.
[[nodiscard]] DecodeResult<SignPayload> read_three(base::ByteView bytes) {
  Reader r(bytes);
  return read_value<SignPayload>(r);
}

std::string error_of(const DecodeResult<SignPayload>& r) {
  return r ? "ok" : r.error().message();
}

// The builder calls return Mp&, so std::move turns the result into an rvalue and the return moves
// rather than copies the bytes.
Mp three_map() {
  return std::move(
      Mp().map(3).str("data").str("d").str("payload_type").str("p").str("display_hash").str("h"));
}

const SignPayload k_dph{"d", "p", "h"};

TEST(MsgpackRecord, MapFormReadsFieldsAndSkipsUnknownKeys) {
  Mp m;
  // Fields arrive out of order, and the unknown key "extra" carries a nested array and map that
  // must be skipped as one value.
  m.map(4).str("display_hash").str("h").str("extra").arr(2).u(1).map(1).str("k").nil();
  m.str("data").str("d").str("payload_type").str("p");
  auto r = read_three(m);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, k_dph);

  Mp by_position;
  // Integer keys 0, 1 and 2 select fields by their position in describe.
  by_position.map(3).u(0).str("d").u(1).str("p").u(2).str("h");
  EXPECT_EQ(read_three(by_position).value(), k_dph);

  Mp byte_keys;  // names given as byte strings, plus a trailing byte after the value
  byte_keys.map(3)
      .bin("data")
      .str("d")
      .bin("payload_type")
      .str("p")
      .bin("display_hash")
      .str("h")
      .u(9);
  // Byte-string keys are matched as names, and the trailing u(9) after the map does not make the
  // read fail.
  EXPECT_EQ(read_three(byte_keys).value(), k_dph);

  Mp unknown_twice;  // unknown names, positions and non-UTF-8 names are all skipped
  unknown_twice.map(6).str("x").u(1).str("x").u(2).u(7).nil().raw({0xa1, 0xff}).nil();
  // Six entries: "x" twice, key 7 and a non-UTF-8 key are skipped without a duplicate or range
  // error, then data and key 1 fill two fields, leaving display_hash missing.
  unknown_twice.str("data").str("d").u(1).str("p");
  EXPECT_EQ(error_of(read_three(unknown_twice)), "missing field `display_hash`");
}

TEST(MsgpackRecord, FormErrors) {
  struct Case {
    const char* name;
    Mp input;
    std::string error;
  };
  // Each case pairs an input with its exact error text. A byte string is read as an array of its
  // bytes as unsigned integers, so \x07 reaches data as integer 7, and a too long array reports a
  // different text from a too short one.
  const Case cases[] = {
      {"nothing", Mp(), "IO error while reading marker: failed to fill whole buffer"},
      {"empty map", Mp().map(0), "missing field `data`"},
      {"duplicate field",
       Mp().map(4)
           .str("data")
           .str("a")
           .str("data")
           .str("b")
           .str("payload_type")
           .str("p")
           .str("display_hash")
           .str("h"),
       "duplicate field `data`"},
      {"missing last field", Mp().map(2).str("data").str("d").str("payload_type").str("p"),
       "missing field `display_hash`"},
      {"negative key", Mp().map(1).raw({0xff}).str("d"),
       "invalid type: integer `-1`, expected field identifier"},
      {"nil key", Mp().map(1).nil().str("d"),
       "invalid type: unit value, expected field identifier"},
      {"array key", Mp().map(1).arr(0).str("d"),
       "invalid type: sequence, expected field identifier"},
      {"integer key", Mp().map(1).i8(0).str("d"),
       "invalid type: integer `0`, expected field identifier"},
      {"short array", Mp().arr(2).str("d").str("p"),
       "invalid length 2, expected struct SignPayload with 3 elements"},
      {"long array", Mp().arr(4).str("d").str("p").str("h").str("x"),
       "array had incorrect length, expected 3"},
      {"empty array", Mp().arr(0), "invalid length 0, expected struct SignPayload with 3 elements"},
      {"empty byte string", Mp().bin(""),
       "invalid length 0, expected struct SignPayload with 3 elements"},
      {"byte string as a record", Mp().bin("\x07xyz"),
       "invalid type: integer `7`, expected a string"},
      {"nil", Mp().nil(), "invalid type: unit value, expected struct SignPayload"},
      {"boolean", Mp().boolean(true), "invalid type: boolean `true`, expected struct SignPayload"},
      {"text", Mp().str("x\ty"), "invalid type: string \"x\\ty\", expected struct SignPayload"},
      {"invalid UTF-8 text", Mp().raw({0xa1, 0xff}),
       "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"fixext", Mp().raw({0xd4, 0x01, 0x02}),
       "invalid type: newtype struct, expected struct SignPayload"},
      {"reserved marker", Mp().raw({0xc1}), "wrong msgpack marker Reserved"},
      // Short input is never mistaken for a missing field.
      {"map cut short", Mp().map(3).str("data").str("d"),
       "IO error while reading marker: failed to fill whole buffer"},
      {"map32 header cut short", Mp().raw({0xdf, 0xff, 0xff, 0xff, 0xff}),
       "IO error while reading marker: failed to fill whole buffer"},
      {"array32 header cut short", Mp().raw({0xdd, 0xff, 0xff}),
       "IO error while reading data: failed to fill whole buffer"},
      // Field values.
      {"str8 field cut short", Mp().arr(3).raw({0xd9, 10, 'a', 'b', 'c', 'd'}),
       "IO error while reading data: unexpected end of file"},
      {"str16 length cut short", Mp().arr(3).raw({0xda, 0x00}),
       "IO error while reading data: failed to fill whole buffer"},
      {"invalid UTF-8 byte field", Mp().arr(3).bin("\xff").str("p").str("h"),
       "invalid value: byte array, expected a string"},
      {"invalid UTF-8 text field", Mp().arr(3).raw({0xa1, 0xff}).str("p").str("h"),
       "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"integer field", Mp().arr(3).u(5).str("p").str("h"),
       "invalid type: integer `5`, expected a string"},
      {"float field", Mp().arr(3).f64(1.5).str("p").str("h"),
       "invalid type: floating point `1.5`, expected a string"},
      {"map field", Mp().arr(3).map(0).str("p").str("h"), "invalid type: map, expected a string"},
      {"reserved marker field", Mp().arr(3).raw({0xc1}).str("p").str("h"),
       "wrong msgpack marker Reserved"},
      {"reserved marker under unknown key", Mp().map(4).str("x").arr(2).u(1).raw({0xc1}),
       "wrong msgpack marker Reserved"},
      {"ext8 under unknown key cut short", Mp().map(1).str("x").raw({0xc7, 0x05, 0x01, 0x00}),
       "IO error while reading data: unexpected end of file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Streaming c.error again shows the expected text next to the comparison on failure.
    EXPECT_EQ(error_of(read_three(c.input)), c.error) << c.error;
  }
}

TEST(MsgpackRecord, ByteStringsAndArraysAsTextFields) {
  // A byte string is accepted where a text field is expected.
  EXPECT_EQ(read_three(Mp().arr(3).bin("abc").str("p").str("h")).value().data, "abc");
  EXPECT_EQ(read_three(Mp().arr(3).str("d").str("p").str("h")).value(), k_dph);
  auto with_trailing = three_map();
  // The reserved marker after the record is never read, so it cannot fail the call.
  with_trailing.raw({0xc1, 0xff});
  EXPECT_EQ(read_three(with_trailing).value(), k_dph);
}

// 1022 arrays under an unknown key plus the record's own map make 1023 open containers.
TEST(MsgpackRecord, DepthBudget) {
  // Builds a four-entry map whose unknown key "deep" holds depth nested one-element arrays ending
  // in nil, followed by the three real fields.
  auto nested = [](int depth) {
    Mp m;
    m.map(4);
    m.str("deep");
    for (int i = 0; i < depth; ++i) m.arr(1);
    m.nil();
    m.str("data").str("d").str("payload_type").str("p").str("display_hash").str("h");
    return m;
  };
  EXPECT_EQ(error_of(read_three(nested(1022))), "ok");
  // One more array, 1024 open containers, crosses the budget.
  EXPECT_EQ(error_of(read_three(nested(1023))), "depth limit exceeded");

  base::Bytes r_bytes = three_map().bytes();
  Reader r(r_bytes);
  ASSERT_TRUE(read_value<SignPayload>(r));
  EXPECT_EQ(r.depth_budget(), Reader::k_depth_budget);  // units are given back
}

TEST(MsgpackRecord, TruncationAtEveryOffsetFailsCleanly) {
  Mp m;
  // The message mixes wide forms: a u64, an f64, a fixext4 with type 1 and four data bytes, and a
  // str8, so cut points land inside headers, lengths and payloads alike; the full bytes are read
  // successfully first.
  m.map(4).str("data").str("d").str("x").arr(3).u64(1).f64(2).raw({0xd6, 1, 1, 2, 3, 4});
  m.str("payload_type").raw({0xd9, 3, 'a', 'b', 'c'}).str("display_hash").str("h");
  ASSERT_TRUE(read_three(m));
  const auto& full = m.bytes();
  // Every proper prefix, from empty up to one byte short, must fail, and only with a marker or
  // data read error, never a missing field or a type error.
  for (std::size_t n = 0; n < full.size(); ++n) {
    auto r = read_three(base::ByteView(full).first(n));
    ASSERT_FALSE(r) << n;
    auto kind = r.error().kind();
    EXPECT_TRUE(kind == DecodeErrorKind::MarkerRead || kind == DecodeErrorKind::DataRead)
        << r.error().message();
  }
}

// Optional, trailing and strictly identified fields.
struct Mixed {
  std::uint16_t version = 0;
  std::optional<std::string> note;
  std::optional<std::string> tail;
  bool operator==(const Mixed&) const = default;

  static constexpr std::string_view record_name = "Mixed";
  template <class V, class Self>
  static void describe(V& v, Self& self) {
    v.required("version", self.version);
    // note keeps its place in an array even when absent, so an array must reach at least this
    // position; tail may be left off the end, as the two-element case shows.
    v.optional("note", self.note, InSequence::required);
    v.optional("tail", self.tail);
  }
};
struct StrictMixed : Mixed {
  // StrictMixed inherits describe and record_name and adds the flag that refuses unknown keys.
  static constexpr bool refuse_unknown_fields = true;
};

// T picks the record type; a StrictMixed result is copied into the Mixed out pointer through its
// base part.
template <class T = Mixed>
std::string read_mixed(const Mp& m, Mixed* out = nullptr) {
  Reader r(m);
  auto res = read_value<T>(r);
  if (!res) return res.error().message();
  if (out) *out = *res;
  return "ok";
}

TEST(MsgpackRecord, OptionalTrailingAndStrictFields) {
  Mixed got;
  // With only version given, both optional fields stay empty.
  EXPECT_EQ(read_mixed(Mp().map(1).str("version").u(1), &got), "ok");
  EXPECT_EQ(got, (Mixed{1, {}, {}}));
  EXPECT_EQ(read_mixed(Mp().arr(2).u(2).str("n"), &got), "ok");
  EXPECT_EQ(got, (Mixed{2, "n", {}}));
  // nil in note's position reads as empty, and the third element fills tail.
  EXPECT_EQ(read_mixed(Mp().arr(3).u(2).nil().str("t"), &got), "ok");
  EXPECT_EQ(got, (Mixed{2, {}, "t"}));
  // One element falls short of note's required position; the text still counts all three fields.
  EXPECT_EQ(read_mixed(Mp().arr(1).u(2)),
            "invalid length 1, expected struct Mixed with 3 elements");
  // Key 0 sets version by index; note then appears twice, and the earlier nil still counts as a
  // first occurrence.
  EXPECT_EQ(read_mixed(Mp().map(3).u(0).u(1).str("note").nil().str("note").str("x")),
            "duplicate field `note`");
  // Byte strings: every byte is an unsigned integer; the optional reader refuses it.
  EXPECT_EQ(read_mixed(Mp().bin("\x2a")),
            "invalid length 1, expected struct Mixed with 3 elements");
  // Here 0x2a fills version and the byte 1 reaches note, which refuses an integer.
  EXPECT_EQ(read_mixed(Mp().bin("\x2a\x01")), "invalid type: integer `1`, expected option");

  // Strict reading still accepts integer keys inside the field range: 0 for version and 2 for
  // tail.
  EXPECT_EQ(read_mixed<StrictMixed>(Mp().map(2).u(0).u(1).u(2).nil()), "ok");
  EXPECT_EQ(read_mixed<StrictMixed>(Mp().map(1).str("x").u(1)),
            "unknown field `x`, expected one of `version`, `note`, `tail`");
  // The invalid byte in the name is shown as the UTF-8 replacement character.
  EXPECT_EQ(read_mixed<StrictMixed>(Mp().map(1).bin("x\xff").u(1)),
            "unknown field `x\xef\xbf\xbd`, expected one of `version`, `note`, `tail`");
  // Strict reading rejects index 3, where the non-strict reader skipped index 7 in the first test.
  EXPECT_EQ(read_mixed<StrictMixed>(Mp().map(1).u(3).u(1)),
            "invalid value: integer `3`, expected field index 0 <= i < 3");
  // A non-UTF-8 text key is an error here, while the non-strict reader skipped it.
  EXPECT_EQ(read_mixed<StrictMixed>(Mp().map(1).raw({0xa1, 0xff}).u(1)),
            "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0");
}

// ---------------------------------------------------------------------------------------
// Leaf readers

template <class F>
std::string leaf(const Mp& m, F read) {
  // Runs any leaf reader over the bytes and reduces the result to "ok" or the error text.
  Reader r(m);
  auto res = read(r);
  return res ? "ok" : res.error().message();
}

TEST(MsgpackLeaf, UnsignedAndBoolean) {
  struct Case {
    const char* name;
    Mp input;
    std::string u16, u64, boolean;
  };
  // Each case gives the expected outcome of the u16, u64 and boolean readers in that order. Texts,
  // arrays and the reserved marker fail on the marker itself, while nil, floats, booleans and
  // integers of the wrong kind or range get an invalid type or value message; ce 00 01 11 70 is
  // 70000, too large for u16.
  const Case cases[] = {
      {"u32 above u16", Mp().raw({0xce, 0x00, 0x01, 0x11, 0x70}),
       "invalid value: integer `70000`, expected u16", "ok",
       "invalid type: integer `70000`, expected a boolean"},
      {"positive i8", Mp().i8(5), "ok", "ok", "invalid type: integer `5`, expected a boolean"},
      {"negative fixint", Mp().raw({0xff}), "invalid value: integer `-1`, expected u16",
       "invalid value: integer `-1`, expected u64",
       "invalid type: integer `-1`, expected a boolean"},
      {"text", Mp().str("a"), "wrong msgpack marker FixStr(1)", "wrong msgpack marker FixStr(1)",
       "wrong msgpack marker FixStr(1)"},
      {"str8 header", Mp().raw({0xd9, 200}), "wrong msgpack marker Str8",
       "wrong msgpack marker Str8", "wrong msgpack marker Str8"},
      {"array", Mp().arr(1), "wrong msgpack marker FixArray(1)", "wrong msgpack marker FixArray(1)",
       "wrong msgpack marker FixArray(1)"},
      {"nil", Mp().nil(), "invalid type: unit value, expected u16",
       "invalid type: unit value, expected u64", "invalid type: unit value, expected a boolean"},
      {"float", Mp().f32(2.0f), "invalid type: floating point `2.0`, expected u16",
       "invalid type: floating point `2.0`, expected u64",
       "invalid type: floating point `2.0`, expected a boolean"},
      {"false", Mp().boolean(false), "invalid type: boolean `false`, expected u16",
       "invalid type: boolean `false`, expected u64", "ok"},
      {"largest u64", Mp().u64(std::numeric_limits<std::uint64_t>::max()),
       "invalid value: integer `18446744073709551615`, expected u16", "ok",
       "invalid type: integer `18446744073709551615`, expected a boolean"},
      {"reserved marker", Mp().raw({0xc1}), "wrong msgpack marker Reserved",
       "wrong msgpack marker Reserved", "wrong msgpack marker Reserved"},
      {"u16 cut short", Mp().raw({0xcd, 0x01}),
       "IO error while reading data: failed to fill whole buffer",
       "IO error while reading data: failed to fill whole buffer",
       "IO error while reading data: failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(leaf(c.input, read_msgpack_u16), c.u16);
    EXPECT_EQ(leaf(c.input, read_msgpack_u64), c.u64);
    EXPECT_EQ(leaf(c.input, read_msgpack_bool), c.boolean);
  }
  // An int64 form (0xd3) holding 65535 is accepted by the u32 reader, since the value is
  // non-negative and fits.
  base::Bytes r_bytes = Mp().raw({0xd3, 0, 0, 0, 0, 0, 0, 0xff, 0xff}).bytes();
  Reader r(r_bytes);
  EXPECT_EQ(read_msgpack_u32(r).value(), 65535u);
  // The int16 form (0xd1) ff 00 is -256, below the range of u8.
  base::Bytes neg_bytes = Mp().raw({0xd1, 0xff, 0x00}).bytes();
  Reader neg(neg_bytes);
  EXPECT_EQ(read_msgpack_u8(neg).error().message(), "invalid value: integer `-256`, expected u8");
}

TEST(MsgpackLeaf, Uuid) {
  // Sixteen text characters serve as sixteen raw bytes, checked back through as_chars.
  const std::string sixteen = "0123456789abcdef";
  base::Bytes r_bytes = Mp().bin(sixteen).bytes();
  Reader r(r_bytes);
  auto u = read_msgpack_uuid(r);
  ASSERT_TRUE(u);
  EXPECT_EQ(base::as_chars(u->bytes), sixteen);
  EXPECT_EQ(leaf(Mp().bin(sixteen.substr(1)), read_msgpack_uuid),
            "UUID parsing failed: invalid length: expected 16 bytes, found 15");
  // A UUID written as hyphenated text is refused as a string.
  EXPECT_EQ(
      leaf(Mp().str("01890a5d-ac96-774b-bcce-b302099a8057"), read_msgpack_uuid),
      "invalid type: string \"01890a5d-ac96-774b-bcce-b302099a8057\", expected a 16 byte array");
  EXPECT_EQ(leaf(Mp().u(3), read_msgpack_uuid),
            "invalid type: integer `3`, expected a 16 byte array");
  std::string not_utf8(16, '\xff');
  // 0xb0 is a fixstr of 16 bytes; sixteen 0xff bytes are taken as the UUID with no UTF-8 error,
  // while the two-byte text below fails UTF-8 validation.
  EXPECT_EQ(leaf(Mp().raw({0xb0}).raw(base::as_bytes(not_utf8)), read_msgpack_uuid), "ok");
  EXPECT_EQ(leaf(Mp().raw({0xa2, 0xff, 0xff}), read_msgpack_uuid),
            "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0");
}

TEST(MsgpackLeaf, Datetime) {
  base::Bytes offset_bytes = Mp().str("2024-05-01T12:00:00+02:00").bytes();
  Reader offset(offset_bytes);
  auto t = read_msgpack_datetime(offset);
  ASSERT_TRUE(t);
  // 12:00 at +02:00 is 10:00 UTC, the same instant checked for the next text.
  EXPECT_EQ(t->seconds, 1714557600);
  EXPECT_EQ(t->nanoseconds, 0u);
  base::Bytes half_bytes = Mp().str("2024-05-01T10:00:00.5Z").bytes();
  Reader half(half_bytes);
  t = read_msgpack_datetime(half);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->seconds, 1714557600);
  EXPECT_EQ(t->nanoseconds, 500000000u);
  base::Bytes far_bytes = Mp().str("9999-12-31T23:59:59Z").bytes();
  Reader far(far_bytes);
  // The last second of year 9999 reads back, a count of seconds beyond the 32-bit range.
  EXPECT_EQ(read_msgpack_datetime(far).value().seconds, 253402300799);
  EXPECT_EQ(leaf(Mp().bin("2024-05-01T10:00:00Z"), read_msgpack_datetime),
            "invalid type: byte array, expected an RFC 3339 formatted date and time string");
  EXPECT_EQ(leaf(Mp().u(1), read_msgpack_datetime),
            "invalid type: integer `1`, expected an RFC 3339 formatted date and time string");
  // A date with no time part ends the parse early.
  EXPECT_EQ(leaf(Mp().str("2024-05-01"), read_msgpack_datetime), "premature end of input");
  EXPECT_EQ(leaf(Mp().raw({0xa1, 0xff}), read_msgpack_datetime),
            "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0");
}

TEST(MsgpackLeaf, SkipConsumesExactlyOneValue) {
  // One value of each kind, including a non-UTF-8 text, a fixext16 with type 1 and sixteen data
  // bytes, an ext8 with length 2 and type 5, and a map holding an array and an empty map.
  const Mp values[] = {
      Mp().nil(),
      Mp().u64(1),
      Mp().i8(-3),
      Mp().f32(1),
      Mp().f64(1),
      Mp().str(std::string(40, 'x')),
      Mp().raw({0xa1, 0xff}),
      Mp().bin("ab"),
      Mp().raw({0xd8, 1}).raw(base::as_bytes(std::string(16, 'e'))),
      Mp().raw({0xc7, 2, 5, 'a', 'b'}),
      Mp().map(2).u(1).arr(2).nil().nil().str("k").map(0),
  };
  for (const auto& v : values) {
    Mp m = v;
    // A trailing 7 follows each value; reading it after the skip proves exactly one value was
    // consumed.
    m.u(7);
    Reader r(m);
    // On failure the message shows the skip's own error text for the value alone.
    ASSERT_TRUE(skip_msgpack_value(r)) << leaf(v, skip_msgpack_value);
    EXPECT_EQ(read_msgpack_u8(r).value(), 7);
  }
  // Skipping descends into containers, so a reserved marker as an element still fails.
  EXPECT_EQ(leaf(Mp().arr(2).nil().raw({0xc1}), skip_msgpack_value),
            "wrong msgpack marker Reserved");
  // An array32 claiming 0xffffffff elements with none present fails on the first element's marker.
  EXPECT_EQ(leaf(Mp().raw({0xdd, 0xff, 0xff, 0xff, 0xff}), skip_msgpack_value),
            "IO error while reading marker: failed to fill whole buffer");
  // A bin32 claiming 0xffffffff bytes with one present fails while reading the data.
  EXPECT_EQ(leaf(Mp().raw({0xc6, 0xff, 0xff, 0xff, 0xff, 0}), skip_msgpack_value),
            "IO error while reading data: unexpected end of file");
}

// ---------------------------------------------------------------------------------------
// JSON values

std::string json_of(const Mp& m) {
  Reader r(m);
  auto v = read_json_value(r);
  // Returns the dumped JSON text on success, else the error text.
  return v ? v->dump() : v.error().message();
}

TEST(MsgpackJson, Values) {
  struct Case {
    const char* name;
    Mp input;
    std::string json;
  };
  // A repeated key keeps its first position with its last value; NaN and infinity become null. The
  // first map key and later ones are checked differently: a byte-string key is refused only in
  // first place, and an integer key gets a different text in each place. A one-entry map under
  // k_raw_value_key holding JSON text reads as that parsed document.
  const Case cases[] = {
      {"largest u64", Mp().u64(18446744073709551615ull), "18446744073709551615"},
      {"negative i8", Mp().i8(-1), "-1"},
      {"NaN", Mp().f64(std::nan("")), "null"},
      {"infinity", Mp().f32(std::numeric_limits<float>::infinity()), "null"},
      {"half", Mp().f64(0.5), "0.5"},
      {"repeated key keeps its first place", Mp().map(3).str("b").u(1).str("a").u(2).str("b").u(3),
       R"({"b":3,"a":2})"},
      {"array", Mp().arr(3).nil().boolean(true).str("s"), R"([null,true,"s"])"},
      {"empty map", Mp().map(0), "{}"},
      {"byte string", Mp().bin("x"), "invalid type: byte array, expected any valid JSON value"},
      {"fixext", Mp().raw({0xd4, 1, 1}),
       "invalid type: newtype struct, expected any valid JSON value"},
      {"byte string key", Mp().map(1).bin("abc").u(1),
       "invalid type: byte array, expected a string key"},
      {"integer key", Mp().map(1).u(1).u(1), "invalid type: integer `1`, expected a string key"},
      {"byte string key after the first", Mp().map(2).str("a").u(1).bin("abc").u(2),
       R"({"a":1,"abc":2})"},
      {"integer key after the first", Mp().map(2).str("a").u(1).u(5).u(2),
       "invalid type: integer `5`, expected a string"},
      {"invalid UTF-8", Mp().raw({0xa1, 0x80}),
       "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"reserved marker", Mp().raw({0xc1}), "wrong msgpack marker Reserved"},
      {"raw value", Mp().map(1).str(k_raw_value_key).str(R"({"z":[1,-2,1.5]})"),
       R"({"z":[1,-2,1.5]})"},
      {"raw value with another key", Mp().map(2).str(k_raw_value_key).str("1").str("a").u(1),
       "array had incorrect length, expected 1"},
      {"raw value not text", Mp().map(1).str(k_raw_value_key).u(1),
       "invalid type: integer `1`, expected raw value"},
      {"raw value not JSON", Mp().map(1).str(k_raw_value_key).str("{"),
       "raw value is not a valid JSON document"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json_of(c.input), c.json);
  }

  base::Bytes r_bytes = Mp().i8(5).bytes();
  Reader r(r_bytes);
  // A non-negative signed form reads as an unsigned JSON number.
  EXPECT_TRUE(read_json_value(r).value().is_number_unsigned());
  EXPECT_EQ(k_raw_value_key.size(), 30u);
}

TEST(MsgpackJson, LargeObjectsKeepFirstPositionsAndLastValues) {
  Mp m;
  m.map(22);
  // Twenty keys k0 to k19, then k3 and k18 again, make the 22 entries declared.
  for (int i = 0; i < 20; ++i) m.str("k" + std::to_string(i)).u(static_cast<std::uint64_t>(i));
  m.str("k3").u(100).str("k18").u(200);
  std::string want = "{";
  // The expected object lists k0 to k19 in first-seen order, with 100 and 200 as the later values
  // for k3 and k18.
  for (int i = 0; i < 20; ++i)
    want += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" +
            std::to_string(i == 3    ? 100
                           : i == 18 ? 200
                                     : i);
  EXPECT_EQ(json_of(m), want + "}");
}

TEST(MsgpackJson, NestingIsBoundedByTheBudget) {
  // Two thousand nested arrays are more than the budget allows, so the read stops with the depth
  // error.
  Mp deep;
  for (int i = 0; i < 2000; ++i) deep.arr(1);
  deep.nil();
  EXPECT_EQ(json_of(deep), "depth limit exceeded");
}

// ---------------------------------------------------------------------------------------
// Messages

TEST(MsgpackMessages, DescriptionsAndNames) {
  // Plain formatting uses no exponent and keeps .0 on whole values: 1e20 is written in full, 1e-7
  // as 0.0000001, and 0.1f shows the digits of the double it widens to.
  const std::pair<double, std::string> floats[] = {
      {1.5, "1.5"},
      {3.0, "3.0"},
      {-0.0, "-0.0"},
      {1e20, "100000000000000000000.0"},
      {1e-7, "0.0000001"},
      {123.25, "123.25"},
      {static_cast<double>(0.1f), "0.10000000149011612"},
      {std::nan(""), "NaN"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& [v, text] : floats) {
    SCOPED_TRACE(::testing::Message() << "value " << v);
    EXPECT_EQ(format_float_plain(v), text);
  }

  // Quotes, backslashes, tab, carriage return and newline are escaped in the description.
  EXPECT_EQ(ValueDescription::str("a\"b\\c\td\re\nf").describe(), R"(string "a\"b\\c\td\re\nf")");
  EXPECT_EQ(ValueDescription::str(std::string_view("\0\x01\x7f\xc3\xa9", 5)).describe(),
            "string \"\\0\\u{1}\\u{7f}\xc3\xa9\"");
  EXPECT_EQ(ValueDescription::signed_int(-5).describe(), "integer `-5`");

  // Fixed forms show their embedded count or value in parentheses, such as FixMap(3) for 0x83 and
  // FixNeg(-32) for 0xe0.
  const std::pair<int, std::string> markers[] = {
      {0x05, "FixPos(5)"},   {0x83, "FixMap(3)"},  {0x9f, "FixArray(15)"}, {0xa3, "FixStr(3)"},
      {0xc0, "Null"},        {0xc1, "Reserved"},   {0xc3, "True"},         {0xc6, "Bin32"},
      {0xc7, "Ext8"},        {0xcb, "F64"},        {0xcf, "U64"},          {0xd0, "I8"},
      {0xd8, "FixExt16"},    {0xd9, "Str8"},       {0xdd, "Array32"},      {0xdf, "Map32"},
      {0xe0, "FixNeg(-32)"}, {0xff, "FixNeg(-1)"},
  };
  for (const auto& [m, name] : markers) {
    SCOPED_TRACE(::testing::Message() << "marker " << m);
    EXPECT_EQ(marker_name(static_cast<std::uint8_t>(m)), name);
  }

  const std::string_view one[] = {"a"};
  const std::string_view two[] = {"a", "b"};
  const std::string_view three[] = {"Approved", "Denied", "TimedOut"};
  // The expected list is worded by count: one name alone, two joined by "or", three or more after
  // "one of", and none as "there are no variants".
  EXPECT_EQ(unknown_variant_error("x", one).message(), "unknown variant `x`, expected `a`");
  EXPECT_EQ(unknown_variant_error("x", two).message(), "unknown variant `x`, expected `a` or `b`");
  EXPECT_EQ(unknown_variant_error("Approve", three).message(),
            "unknown variant `Approve`, expected one of `Approved`, `Denied`, `TimedOut`");
  EXPECT_EQ(unknown_variant_error("x", {}).message(), "unknown variant `x`, there are no variants");
  EXPECT_EQ(unknown_field_error("x", {}).message(), "unknown field `x`, there are no fields");
  // with_count adds the element count and uses the singular "element" for 1.
  EXPECT_EQ(invalid_length_error(0, with_count("struct Ack", 1)).message(),
            "invalid length 0, expected struct Ack with 1 element");
}

}  // namespace
}  // namespace karvel::msgpack
