/*
 * Tests three writers: IsoformWriter, which appends tagged fields in strictly rising id order;
 * canonical_json, which sorts object keys by raw bytes at every depth and refuses floats; and
 * write_compact_json. The Isoform tests compare the hex of each tag-and-length head and show that
 * fixed fields carry no length. They also check that a refused field leaves both the buffer and
 * last_id as they were. The JSON tests compare exact output text, including escapes and integer
 * extremes.
 */
#include "protocol/canonical.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "base/hex.hpp"

namespace karvel::protocol {
namespace {

using base::JsonValue;

std::string hex(const base::Bytes& b) {
  return base::hex_encode(b);
}

base::Bytes bytes(std::string_view s) {
  return base::to_bytes(s);
}

TEST(Isoform, TagsAndLengthForms) {
  struct Case {
    const char* name;
    std::uint32_t id;
    LengthForm form;
    std::size_t length;
    std::string head;  // hex of tag and length
  };
  // The heads fit a varint tag of (id << 3) | form code, followed by the length. id 1 with Varint
  // gives 0c and id 3 gives 1c; U16 and U32 give 0d and 0e. A varint length of 300 is ac 02, and
  // U16 and U32 lengths are little-endian. The largest id makes the tag feffffff0f.
  const Case cases[] = {
      {"empty varint", 1, LengthForm::Varint, 0, "0c00"},
      {"two-byte varint length", 3, LengthForm::Varint, 300, "1cac02"},
      {"largest u16 length", 1, LengthForm::U16, 65535, "0dffff"},
      {"u32 length", 1, LengthForm::U32, 2, "0e02000000"},
      {"highest id", k_isoform_max_id, LengthForm::U32, 0, "feffffff0f00000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IsoformWriter w;
    const base::Bytes payload(c.length, 0xAB);
    ASSERT_TRUE(w.put_bytes_field(c.id, c.form, payload)) << c.head;
    const auto& out = w.buffer();
    // Only the payload's length shapes the head, and the buffer must hold exactly that many bytes
    // after it.
    ASSERT_EQ(out.size(), c.head.size() / 2 + c.length) << c.head;
    EXPECT_EQ(hex(base::Bytes(out.begin(), out.begin() + c.head.size() / 2)), c.head);
    EXPECT_EQ(w.last_id(), c.id);
  }
}

// Fixed fields write no length, because their width is in the tag. Two bytes at id 2 give 11, one
// byte at id 16 gives 80 01 and eight bytes at id 17 give 8b 01, each followed directly by the
// data.
TEST(Isoform, FixedFieldsAndEnvelopeLayout) {
  IsoformWriter w;
  ASSERT_TRUE(w.put_bytes_field(1, LengthForm::Varint, bytes("karvel.harness.approval")));
  const std::uint8_t version[] = {1, 0};
  ASSERT_TRUE(w.put_fixed_field(2, version));
  ASSERT_TRUE(w.put_bytes_field(3, LengthForm::Varint, bytes("{}")));
  const std::uint8_t one[] = {7};
  ASSERT_TRUE(w.put_fixed_field(16, one));
  const std::uint8_t eight[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_TRUE(w.put_fixed_field(17, eight));
  EXPECT_EQ(hex(w.buffer()), "0c17" + hex(bytes("karvel.harness.approval")) + "110100" + "1c02" +
                                 hex(bytes("{}")) + "800107" + "8b010102030405060708");
}

TEST(Isoform, ErrorsInCheckOrderLeaveTheBufferAlone) {
  struct Case {
    const char* what;
    std::uint32_t id;
    int kind;  // 0 varint, 1 u16, 2 fixed
    std::size_t length;
    IsoformError error;
  };
  // Every row starts after a write with id 5. Width and length are checked before the id: a
  // 65536-byte U16 field reports LengthTooLarge although id 0 is also out of range. Likewise a
  // 3-byte fixed field reports BadFixedWidth although its id is too high. 0x20000000 is one past
  // the largest id.
  const Case cases[] = {
      {"same id again", 5, 0, 1, IsoformError::IdNotAscending},
      {"lower id", 4, 2, 2, IsoformError::IdNotAscending},
      {"id zero", 0, 0, 1, IsoformError::IdOutOfRange},
      {"id past range", 0x20000000, 2, 4, IsoformError::IdOutOfRange},
      {"u16 overflow before id check", 0, 1, 65536, IsoformError::LengthTooLarge},
      {"three bytes before id check", 0x20000000, 2, 3, IsoformError::BadFixedWidth},
      {"empty fixed", 9, 2, 0, IsoformError::BadFixedWidth},
  };
  for (const auto& c : cases) {
    IsoformWriter w;
    ASSERT_TRUE(w.put_bytes_field(5, LengthForm::Varint, bytes("x")));
    const base::Bytes before = w.buffer();
    const base::Bytes payload(c.length, 0);
    // kind picks which put call the row exercises.
    auto r = c.kind == 2   ? w.put_fixed_field(c.id, payload)
             : c.kind == 1 ? w.put_bytes_field(c.id, LengthForm::U16, payload)
                           : w.put_bytes_field(c.id, LengthForm::Varint, payload);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
    // A refused field leaves no partial tag behind and does not advance last_id.
    EXPECT_EQ(w.buffer(), before) << c.what;
    EXPECT_EQ(w.last_id(), 5u) << c.what;
  }
  EXPECT_EQ(isoform_error_name(IsoformError::IdNotAscending), "IdNotAscending");
  EXPECT_EQ(isoform_error_name(IsoformError::LengthTooLarge), "LengthTooLarge");
}

TEST(CanonicalJson, SortsKeysBytewiseAtEveryLevel) {
  JsonValue keys = JsonValue::object();
  // Bytewise order puts B (0x42) before a (0x61) and a before aa. It puts é (C3 A9) after every
  // ASCII key.
  for (const char* k : {"b", "B", "aa", "a", "\xC3\xA9"}) keys[k] = 0u;
  EXPECT_EQ(write_compact_json(canonical_json(keys).value()),
            "{\"B\":0,\"a\":0,\"aa\":0,\"b\":0,\"\xC3\xA9\":0}");

  // U+10000 (F0 90 80 80) sorts after U+E000 (EE 80 80) by bytes, unlike UTF-16 order.
  JsonValue astral = JsonValue::object();
  astral["\xF0\x90\x80\x80"] = 1u;
  astral["\xEE\x80\x80"] = 2u;
  EXPECT_EQ(write_compact_json(canonical_json(astral).value()),
            "{\"\xEE\x80\x80\":2,\"\xF0\x90\x80\x80\":1}");

  JsonValue nested = JsonValue::object();
  JsonValue inner = JsonValue::object();
  inner["y"] = 1u;
  inner["x"] = nullptr;
  nested["z"] = JsonValue::array({inner});
  nested["a"] = true;
  // The copy shows that canonical_json returns a new value and leaves nested in insertion order,
  // which write_compact_json then prints unsorted.
  const JsonValue copy = nested;
  EXPECT_EQ(write_compact_json(canonical_json(nested).value()),
            "{\"a\":true,\"z\":[{\"x\":null,\"y\":1}]}");
  EXPECT_EQ(nested, copy);
  EXPECT_EQ(write_compact_json(nested), "{\"z\":[{\"y\":1,\"x\":null}],\"a\":true}");
}

TEST(CanonicalJson, RefusesEveryFloat) {
  JsonValue in_array = JsonValue::object();
  in_array["k"] = JsonValue::array({1u, 2.5});
  JsonValue late_key = JsonValue::object();
  late_key["z"] = 1.0;
  late_key["a"] = JsonValue::array();
  // Integral floats such as 0.0 and 1.0 are refused too, as are floats nested in an array or held
  // under a key that sorts after a clean one.
  for (const JsonValue& v : {JsonValue(0.0), JsonValue(1.0), in_array, late_key}) {
    SCOPED_TRACE(v.dump());
    auto r = canonical_json(v);
    ASSERT_FALSE(r) << v.dump();
    EXPECT_EQ(r.error(), "floating point input is unsupported");
  }
}

TEST(CompactJson, ScalarsAndEscapes) {
  struct Case {
    const char* name;
    JsonValue value;
    std::string text;
  };
  const Case cases[] = {
      {"short escapes and control", JsonValue(std::string("\t\"\x01\xC3\xA9")),
       "\"\\t\\\"\\u0001\xC3\xA9\""},
      {"every short escape", JsonValue(std::string("\b\f\n\r\\/\x7F\x1F")),
       "\"\\b\\f\\n\\r\\\\/\x7F\\u001f\""},
      {"NUL", JsonValue(std::string("\0", 1)), "\"\\u0000\""},
      {"negative", JsonValue(std::int64_t{-5}), "-5"},
      {"largest unsigned", JsonValue(std::numeric_limits<std::uint64_t>::max()),
       "18446744073709551615"},
      {"smallest signed", JsonValue(std::numeric_limits<std::int64_t>::min()),
       "-9223372036854775808"},
      {"empty array", JsonValue::array(), "[]"},
      {"empty object", JsonValue::object(), "{}"},
      {"null and booleans", JsonValue::array({nullptr, false, true}), "[null,false,true]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(write_compact_json(c.value), c.text);
  }
}

}  // namespace
}  // namespace karvel::protocol
