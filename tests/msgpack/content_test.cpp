// Buffered content: whole values read into memory, and the leaf readers over them.

#include "msgpack/content.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "msgpack/described.hpp"
#include "msgpack/msgpack_bytes.hpp"

namespace karvel::msgpack {
namespace {

using test::Mp;
using test::outcome;
using test::read_over;

// Each item keeps the width of its encoding. The 0xff marker is a negative fixint read as i8. A
// fixstr holding a byte that is not UTF-8 becomes bytes, like the bin value. An ext8 becomes
// wrapped, holding its type and its data.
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
  // The content borrows from `all`, so `all` must outlive every use of `content`.
  auto content = read_over(all, read_msgpack_content);  // borrows from `all`
  ASSERT_TRUE(content);
  using K = Content::Kind;
  const K kinds[] = {K::u8, K::u16, K::i8, K::i8, K::f32, K::bytes, K::bytes, K::unit, K::wrapped};
  ASSERT_EQ(content->items.size(), 9u);
  for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(content->items[i].kind, kinds[i]) << i;
  const auto& ext = content->items[8].items.at(0);
  EXPECT_EQ(ext.items.at(0).signed_value, 9);
  EXPECT_EQ(ext.items.at(1).text(), "z");

  // 1100 nested one-entry maps exceed the reader's depth limit, and it stops with an error instead
  // of recursing on.
  Mp deep;
  for (int i = 0; i < 1100; ++i) deep.map(1).str("k");
  deep.nil();
  EXPECT_EQ(outcome(deep, read_msgpack_content), "depth limit exceeded");
  // An array32 marker claims 0xffffffff elements, but the input ends there. Reading the first
  // element's marker fails on the missing bytes.
  EXPECT_EQ(outcome(Mp().raw({0xdd, 0xff, 0xff, 0xff, 0xff}), read_msgpack_content),
            "IO error while reading marker: failed to fill whole buffer");
}

[[nodiscard]] DecodeResult<Content> content_of(const Mp& m) {
  return read_over(m, read_msgpack_content);
}

// Errors from either step, reading the content or converting it to JSON, come back as their
// message text. That lets each case compare a single string.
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
  // NaN maps to null, and a repeated key keeps its last value. A bin key is accepted after a
  // string key but refused as the first key. Bin and extension values are refused as JSON values.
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

  auto f32 = content_of(Mp().f32(0.1f));
  auto v = read_content_json_value(*f32).value();
  // The f32 is widened to double exactly, so the result is 0.1f's binary value, not 0.1.
  EXPECT_EQ(v.get<double>(), 0.100000001490116119384765625);
  // A non-negative i8 becomes an unsigned JSON number.
  EXPECT_TRUE(read_content_json_value(content_of(Mp().i8(5)).value()).value().is_number_unsigned());
}

TEST(BufferedContent, LeafReaders) {
  auto u64 = [](const Mp& m) {
    auto v = read_content_u64(content_of(m).value());
    return v ? std::to_string(*v) : v.error().message();
  };
  // The u64 reader takes the full unsigned range. It refuses a negative integer by value, and
  // refuses floats and strings by type.
  EXPECT_EQ(u64(Mp().u64(18446744073709551615ull)), "18446744073709551615");
  EXPECT_EQ(u64(Mp().i8(-1)), "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(u64(Mp().f64(1.5)), "invalid type: floating point `1.5`, expected u64");
  EXPECT_EQ(u64(Mp().str("1")), "invalid type: string \"1\", expected u64");

  auto list = [](const Mp& m) {
    auto v = read_content_value<std::vector<std::string>>(content_of(m).value());
    return v ? std::to_string(v->size()) : v.error().message();
  };
  EXPECT_EQ(list(Mp().arr(0)), "0");
  // A bin element is accepted where a string is expected inside a vector.
  EXPECT_EQ(list(Mp().arr(2).str("a").bin("b")), "2");
  EXPECT_EQ(list(Mp().nil()), "invalid type: unit value, expected a sequence");
  EXPECT_EQ(list(Mp().arr(2).str("a").u(1)), "invalid type: integer `1`, expected a string");

  using OptionalText = std::optional<std::string>;
  // nil reads as an empty optional. A bin that is not valid UTF-8 is refused as a string by value,
  // not by type.
  EXPECT_EQ(read_content_value<OptionalText>(content_of(Mp().nil()).value()).value(), std::nullopt);
  EXPECT_EQ(
      read_content_value<OptionalText>(content_of(Mp().bin("\xff")).value()).error().message(),
      "invalid value: byte array, expected a string");
}

}  // namespace
}  // namespace karvel::msgpack
