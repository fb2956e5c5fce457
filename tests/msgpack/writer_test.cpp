// Byte-exact forms of the MessagePack writer.

#include "msgpack/writer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/hex.hpp"
#include "msgpack/described.hpp"
#include "msgpack/msgpack_bytes.hpp"

namespace karvel::msgpack {
namespace {

using base::Bytes;
using base::JsonValue;
using test::H;
using test::spell;
using test::T;
using TextMap = std::map<std::string, JsonValue>;

// Runs f against a fresh Writer and fails the current test if the writer recorded an error, then
// hands back the bytes with take(). Each row gets its own writer, so no bytes carry over from one
// case to the next.
Bytes with_writer(const std::function<void(Writer&)>& f) {
  Writer w;
  f(w);
  EXPECT_FALSE(w.error()) << *w.error();
  return w.take();
}

const base::Uuid k_id = *base::Uuid::parse("0193a5b2-7c00-7def-8123-456789abcdef");
// Expected as a MessagePack bin 8: marker c4, length 0x10 = 16, then the sixteen UUID bytes in the
// same order as in the text form.
constexpr std::string_view k_id_hex = "c4 10 0193a5b27c007def8123456789abcdef";

// One table row: actual holds the bytes produced when the array is built, and expected holds the
// bytes spelled out by hand. The name labels the row if the two differ.
struct Case {
  const char* name;
  Bytes actual;
  Bytes expected;
};

TEST(MsgpackWriterTest, WritesEveryFormByteForByte) {
  // These lengths sit on MessagePack's string boundaries: 31 is the longest fixstr (a0 | 31 = bf),
  // 32 is the shortest str8, 256 is the first that needs str16 and 65536 is the first that needs
  // str32.
  const std::string s31(31, 'x');
  const std::string s32(32, 'y');
  const std::string s256(256, 'z');
  const std::string s65536(65536, 'w');

  JsonValue object = JsonValue::object();
  object["z"] = 1u;  // insertion order is kept, not sorted
  // The array comes out as 93 c0 c3 c2: a fixarray of three, then the nil, true and false markers.
  // With z written first, a writer that sorted object keys would fail the object row.
  object["a"] = JsonValue::array({nullptr, true, false});

  // Integer rows bracket each width. 127 is the last positive fixint, 128 and 255 need uint8 (cc),
  // and 300 = 0x012c takes uint16 big-endian (cd 01 2c). 65536 is past uint16, and 2^32 needs
  // uint64. Negative JSON integers step the same way: fixint for -1 (ff) and -32 (e0), then int8
  // at -33 (d0 df), int16 at -129 and so on.
  const Case cases[] = {
      // Unsigned integers: shortest form whatever the field width.
      {"uint 0", with_writer([](auto& w) { w.write_uint(0); }), spell({H("00")})},
      {"uint 120", with_writer([](auto& w) { w.write_uint(120); }), spell({H("78")})},
      {"uint 127", with_writer([](auto& w) { w.write_uint(127); }), spell({H("7f")})},
      {"uint 128", with_writer([](auto& w) { w.write_uint(128); }), spell({H("cc 80")})},
      {"uint 255", with_writer([](auto& w) { w.write_uint(255); }), spell({H("cc ff")})},
      {"uint 300", with_writer([](auto& w) { w.write_uint(300); }), spell({H("cd 01 2c")})},
      {"uint 65536", with_writer([](auto& w) { w.write_uint(65536); }),
       spell({H("ce 00 01 00 00")})},
      {"uint 2^32", with_writer([](auto& w) { w.write_uint(std::uint64_t{1} << 32); }),
       spell({H("cf 00 00 00 01 00 00 00 00")})},
      {"uint max", with_writer([](auto& w) { w.write_uint(~std::uint64_t{0}); }),
       spell({H("cf ff ff ff ff ff ff ff ff")})},
      // Texts.
      {"fixstr 31", with_writer([&](auto& w) { w.write_str(s31); }), spell({H("bf"), T(s31)})},
      {"str8 32", with_writer([&](auto& w) { w.write_str(s32); }), spell({H("d9 20"), T(s32)})},
      {"str16 256", with_writer([&](auto& w) { w.write_str(s256); }),
       spell({H("da 01 00"), T(s256)})},
      {"str32 65536", with_writer([&](auto& w) { w.write_str(s65536); }),
       spell({H("db 00 01 00 00"), T(s65536)})},
      // Containers.
      {"empty list", with_writer([](auto& w) { w.write_array_header(0); }), spell({H("90")})},
      {"array 16", with_writer([](auto& w) { w.write_array_header(16); }), spell({H("dc 00 10")})},
      {"array 65536", with_writer([](auto& w) { w.write_array_header(65536); }),
       spell({H("dd 00 01 00 00")})},
      {"map 15", with_writer([](auto& w) { w.write_map_header(15); }), spell({H("8f")})},
      {"map 16", with_writer([](auto& w) { w.write_map_header(16); }), spell({H("de 00 10")})},
      {"empty map", with_writer([](auto& w) { write_value(w, TextMap{}); }), spell({H("80")})},
      // JSON values, written natively.
      {"json -1", with_writer([](auto& w) { w.write_json(JsonValue(-1)); }), spell({H("ff")})},
      {"json -32", with_writer([](auto& w) { w.write_json(JsonValue(-32)); }), spell({H("e0")})},
      {"json -33", with_writer([](auto& w) { w.write_json(JsonValue(-33)); }), spell({H("d0 df")})},
      {"json -129", with_writer([](auto& w) { w.write_json(JsonValue(-129)); }),
       spell({H("d1 ff 7f")})},
      {"json -32769", with_writer([](auto& w) { w.write_json(JsonValue(-32769)); }),
       spell({H("d2 ff ff 7f ff")})},
      {"json -2^31-1", with_writer([](auto& w) { w.write_json(JsonValue(-2147483649LL)); }),
       spell({H("d3 ff ff ff ff 7f ff ff ff")})},
      {"json 1.5", with_writer([](auto& w) { w.write_json(JsonValue(1.5)); }),
       spell({H("cb 3f f8 00 00 00 00 00 00")})},
      {"json 200 unsigned", with_writer([](auto& w) { w.write_json(JsonValue(200u)); }),
       spell({H("cc c8")})},
      {"json object keeps order", with_writer([&](auto& w) { w.write_json(object); }),
       spell({H("82 a1"), T("z"), H("01 a1"), T("a"), H("93 c0 c3 c2")})},
      {"text map -1 -33 1.5", with_writer([](auto& w) {
         // The std::map behind TextMap yields the keys in the order a, b, c. Each value keeps its
         // JSON encoding, so -1 becomes a negative fixint, -33 an int8 and 1.5 a float64.
         write_value(w,
                     TextMap{{"a", JsonValue(-1)}, {"b", JsonValue(-33)}, {"c", JsonValue(1.5)}});
       }),
       spell({H("83 a1"), T("a"), H("ff a1"), T("b"), H("d0 df a1"), T("c"),
              H("cb 3f f8 00 00 00 00 00 00")})},
      {"uuid", with_writer([](auto& w) { w.write_uuid(k_id); }), spell({H(k_id_hex)})},
  };
  // Comparing hex strings makes a failure print both encodings readably, and the row name tells
  // which form broke.
  for (const auto& c : cases) {
    EXPECT_EQ(base::hex_encode(c.actual), base::hex_encode(c.expected)) << c.name;
  }
}

}  // namespace
}  // namespace karvel::msgpack
