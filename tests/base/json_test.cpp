/*
 * Checks the JSON parser, writer and value descriptions in base. Parse errors carry a message plus
 * a line and column, all compared exactly. Numbers are sorted into unsigned, signed and float
 * kinds, and nesting depth and repeated keys follow fixed rules. The writer is checked for
 * indented and compact layouts, for string escaping in standard and terminal modes, and for float
 * text that reads back as the same double. The type-error descriptions and the streaming
 * JsonReader come last, and they reuse the same position format.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <limits>
#include <string>

#include "base/json_parse.hpp"
#include "base/json_write.hpp"
#include "base/utf8.hpp"
#include "base/value_text.hpp"

namespace karvel::base {
namespace {

// One expected parse failure. Lines are one-based, and the column is the one-based position of the
// last character read on that line, or 0 when nothing was read.
struct ErrorCase {
  const char* name;
  std::string input;
  std::string message;
  std::size_t line;
  std::size_t column;
};

TEST(JsonParse, SyntaxErrorsCarryMessageAndPosition) {
  const ErrorCase cases[] = {
      {"empty", "", "EOF while parsing a value", 1, 0},
      {"blanks only", "   ", "EOF while parsing a value", 1, 3},
      {"closing bracket", "]", "expected value", 1, 1},
      {"form feed is not white space", "\f1", "expected value", 1, 1},
      {"open list", "[", "EOF while parsing a list", 1, 1},
      {"unfinished list", "[1", "EOF while parsing a list", 1, 2},
      {"list after comma", "[1,", "EOF while parsing a value", 1, 3},
      {"list trailing comma", "[1,]", "trailing comma", 1, 4},
      {"list without comma", "[1 2]", "expected `,` or `]`", 1, 4},
      {"list leading comma", "[,1]", "expected value", 1, 2},
      {"open object", "{", "EOF while parsing an object", 1, 1},
      {"object after key", "{\"a\"", "EOF while parsing an object", 1, 4},
      {"object without colon", "{\"a\" 1}", "expected `:`", 1, 6},
      {"object without value", "{\"a\":}", "expected value", 1, 6},
      {"object trailing comma", "{\"a\":1,}", "trailing comma", 1, 8},
      {"object without comma", "{\"a\":1 \"b\":2}", "expected `,` or `}`", 1, 8},
      {"number as key", "{1:2}", "key must be a string", 1, 2},
      {"number as later key", "{\"a\":1,2}", "key must be a string", 1, 8},
      {"object after comma", "{\"a\":1,", "EOF while parsing a value", 1, 7},
      {"cut-off null", "nul", "EOF while parsing a value", 1, 3},
      {"misspelt null", "nulx", "expected ident", 1, 4},
      {"true split by a blank", "tru e", "expected ident", 1, 4},
      {"misspelt false in a list", "[fals]", "expected ident", 1, 6},
      {"unterminated string", "\"abc", "EOF while parsing a string", 1, 4},
      {"unknown escape", "\"a\\x\"", "invalid escape", 1, 4},
      {"string ends in backslash", "\"\\", "EOF while parsing a string", 1, 2},
      {"bad hex digit", "\"\\u12G4\"", "invalid escape", 1, 7},
      {"cut-off hex escape", "\"\\u12", "EOF while parsing a string", 1, 5},
      {"lone trailing surrogate", "\"\\uDC00\"", "lone leading surrogate in hex escape", 1, 7},
      {"lone leading surrogate", "\"\\uD800\"", "unexpected end of hex escape", 1, 8},
      {"leading surrogate then other escape", "\"\\uD800\\n\"", "unexpected end of hex escape", 1,
       9},
      {"leading surrogate at end", "\"\\uD800", "EOF while parsing a string", 1, 7},
      {"leading surrogate then non-surrogate", "\"\\uD800\\u0041\"",
       "lone leading surrogate in hex escape", 1, 13},
      {"control byte in string", "\"a\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string", 1, 3},
      {"byte that is not UTF-8", "\"\xff\"", "invalid unicode code point", 1, 3},
      {"leading zero", "01", "invalid number", 1, 2},
      {"minus alone", "-", "EOF while parsing a value", 1, 1},
      {"minus then letter", "-a", "invalid number", 1, 2},
      {"dot at end", "1.", "EOF while parsing a value", 1, 2},
      {"dot then letter", "1.a", "invalid number", 1, 3},
      {"exponent at end", "1e", "EOF while parsing a value", 1, 2},
      {"exponent sign at end", "1e+", "EOF while parsing a value", 1, 3},
      {"exponent then letter", "1ea", "invalid number", 1, 3},
      {"too large", "1e400", "number out of range", 1, 5},
      {"too large negative in a list", "[-1.5e309]", "number out of range", 1, 9},
      {"huge exponent", "1e99999999999", "number out of range", 1, 12},
      {"letter after number", "1x", "trailing characters", 1, 2},
      {"two numbers", "1 2", "trailing characters", 1, 3},
      {"second object on the next line", "{}\n{}", "trailing characters", 2, 1},
      {"trailing comma on a later line", "[\n  1,\n  ]", "trailing comma", 3, 3},
      {"bare word as member value", "{\"a\":\n\n   x}", "expected value", 3, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_json(c.input);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().line, c.line);
    EXPECT_EQ(r.error().column, c.column);
  }
}

TEST(JsonParse, ErrorTextJoinsMessageAndPosition) {
  // to_string adds " at line L column C" to the message. An error built from a message alone, such
  // as a missing field, prints only the message.
  EXPECT_EQ(parse_json("").error().to_string(), "EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(JsonError{"missing field `kind`"}.to_string(), "missing field `kind`");
}

TEST(JsonParse, NestingLimitIs127Levels) {
  // 127 nested lists parse. With 128, the error is at the 128th opening bracket, column 128.
  const std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(parse_json(ok));
  const std::string deep = std::string(128, '[') + std::string(128, ']');
  auto r = parse_json(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "recursion limit exceeded at line 1 column 128");
  // Objects count alike, and a huge depth is refused without deep recursion.
  std::string objects;
  // 200000 unclosed objects fail with the depth limit rather than EOF, so the limit is checked as
  // each level opens, before the end of input is reached.
  for (int i = 0; i < 200000; ++i) objects += "{\"a\":";
  EXPECT_EQ(parse_json(objects).error().message, "recursion limit exceeded");
}

TEST(JsonParse, NumberKinds) {
  struct Case {
    const char* name;
    const char* text;
    JsonValue::value_t type;
    double value;
  };
  // An unsigned integer stays unsigned up to 2^64-1, and a negative one stays signed down to
  // -2^63. Anything beyond those ranges, or anything with a fraction or exponent, becomes a float.
  // Tiny magnitudes round to zero instead of failing, unlike huge ones, and long digit runs round
  // to the nearest double.
  const Case cases[] = {
      {"zero", "0", JsonValue::value_t::number_unsigned, 0},
      {"largest unsigned", "18446744073709551615", JsonValue::value_t::number_unsigned,
       18446744073709551615.0},
      {"minus one", "-1", JsonValue::value_t::number_integer, -1},
      {"smallest signed", "-9223372036854775808", JsonValue::value_t::number_integer,
       -9223372036854775808.0},
      {"below signed range", "-9223372036854775809", JsonValue::value_t::number_float,
       -9223372036854775809.0},
      {"above unsigned range", "18446744073709551616", JsonValue::value_t::number_float,
       18446744073709551616.0},
      {"fraction", "1.5", JsonValue::value_t::number_float, 1.5},
      {"exponent", "1e2", JsonValue::value_t::number_float, 100},
      {"negative exponent, capital E", "1E-2", JsonValue::value_t::number_float, 0.01},
      {"inexact fraction", "0.1", JsonValue::value_t::number_float, 0.1},
      {"near smallest normal", "2.2250738585072011e-308", JsonValue::value_t::number_float,
       2.2250738585072011e-308},
      {"long digit run", "123456789012345678901234567890", JsonValue::value_t::number_float,
       1.2345678901234568e29},
      {"underflow", "1e-400", JsonValue::value_t::number_float, 0},
      {"zero with huge exponent", "0e99999999999999", JsonValue::value_t::number_float, 0},
      {"huge negative exponent", "1e-99999999999999", JsonValue::value_t::number_float, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_json(c.text);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->type(), c.type);
    EXPECT_EQ(r->get<double>(), c.value);
  }
  // The integer kinds keep the exact 64-bit value, which a double cannot hold for 2^64-1.
  EXPECT_EQ(parse_json("18446744073709551615")->get<std::uint64_t>(), 18446744073709551615u);
  EXPECT_EQ(parse_json("-9223372036854775808")->get<std::int64_t>(),
            std::numeric_limits<std::int64_t>::min());
  // "-0" is stored as a float, so its sign survives; an integer zero would lose it.
  auto negative_zero = parse_json("-0");
  ASSERT_TRUE(negative_zero->is_number_float());
  EXPECT_TRUE(std::signbit(negative_zero->get<double>()));
}

TEST(JsonParse, StringsAndStructure) {
  auto r = parse_json(
      " \t\r\n{\"s\": \"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\uD83D\\uDE00\", "
      "\"a\": [true, false, null, {}], \"raw\": \"\xc3\xa9\x7f\"}\n");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ((*r)["s"], "\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ((*r)["a"], JsonValue::array({true, false, nullptr, JsonValue::object()}));
  EXPECT_EQ((*r)["raw"], "\xc3\xa9\x7f");
}

TEST(JsonParse, RepeatedKeyKeepsFirstPlaceAndLastValue) {
  auto r = parse_json(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(r);
  // "a" keeps its first place in the order but takes the later value 3.
  EXPECT_EQ(write_json_compact(*r), R"({"a":3,"b":2})");

  // Same rule for large objects.
  std::string text = "{";
  // 40 distinct keys followed by a repeat of k3: the size stays 40, the order still starts at k0,
  // and the fourth entry (index 3) holds the later value.
  for (int i = 0; i < 40; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += "\"k3\":\"again\"}";
  auto big = parse_json(text);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->size(), 40u);
  EXPECT_EQ(big->begin().key(), "k0");
  EXPECT_EQ(std::next(big->begin(), 3).value(), "again");
}

TEST(JsonWrite, IndentedAndCompactLayouts) {
  auto v = parse_json(R"({"a":1,"b":[true,null,"x"],"c":{},"d":[],"e":{"f":-2,"g":[[]]}})");
  ASSERT_TRUE(v);
  // Indentation is two spaces per level with one item per line. Empty containers stay as {} and []
  // on one line, and there is no trailing newline.
  EXPECT_EQ(write_json_indented(*v),
            "{\n"
            "  \"a\": 1,\n"
            "  \"b\": [\n"
            "    true,\n"
            "    null,\n"
            "    \"x\"\n"
            "  ],\n"
            "  \"c\": {},\n"
            "  \"d\": [],\n"
            "  \"e\": {\n"
            "    \"f\": -2,\n"
            "    \"g\": [\n"
            "      []\n"
            "    ]\n"
            "  }\n"
            "}");
  EXPECT_EQ(write_json_compact(*v),
            R"({"a":1,"b":[true,null,"x"],"c":{},"d":[],"e":{"f":-2,"g":[[]]}})");
  EXPECT_EQ(write_json_indented(JsonValue::array()), "[]");
  // A top-level scalar is written bare.
  EXPECT_EQ(write_json_indented(JsonValue("x")), "\"x\"");
}

TEST(JsonWrite, StringEscapes) {
  std::string out;
  append_json_string(out, "\t\"\xc3\xa9\x01\x1f\x7f/\\\b\f\n\r");
  EXPECT_EQ(out, "\"\\t\\\"\xc3\xa9\\u0001\\u001f\x7f/\\\\\\b\\f\\n\\r\"");
}

// For a terminal, DEL and the C1 controls are escaped too, in keys as in values; the text
// still reads as the same value.
TEST(JsonWrite, TerminalEscapes) {
  struct Case {
    std::string name, text, standard, terminal;
  };
  // Terminal mode also escapes DEL and the C1 range U+0080 to U+009F (C2 80 to C2 9F). U+00A0,
  // just past C1, stays raw, and a lead byte with no continuation is copied as is.
  const Case cases[] = {
      {"DEL", "a\x7f", "\"a\x7f\"", "\"a\\u007f\""},
      {"first and last C1", "\xc2\x80-\xc2\x9f", "\"\xc2\x80-\xc2\x9f\"", "\"\\u0080-\\u009f\""},
      {"CSI among letters",
       "\xc2\x9b"
       "31m caf\xc3\xa9",
       "\"\xc2\x9b"
       "31m caf\xc3\xa9\"",
       "\"\\u009b31m caf\xc3\xa9\""},
      {"no-break space stays", "\xc2\xa0", "\"\xc2\xa0\"", "\"\xc2\xa0\""},
      {"lone lead byte at the end", "x\xc2", "\"x\xc2\"", "\"x\xc2\""},
      {"C0 as before", "\n\x01", "\"\\n\\u0001\"", "\"\\n\\u0001\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string standard, terminal;
    append_json_string(standard, c.text);
    append_json_string(terminal, c.text, JsonEscape::terminal);
    EXPECT_EQ(standard, c.standard);
    EXPECT_EQ(terminal, c.terminal);
    // The read-back only runs for valid UTF-8, because the parser refuses the lone lead byte.
    if (is_utf8(as_bytes(c.text))) {
      EXPECT_EQ(parse_json(terminal).value(), JsonValue(c.text));
    }
  }
  JsonValue v = JsonValue::object();
  v["k\x7f"] = JsonValue::array({"\xc2\x85"});
  // Terminal escaping applies to keys as well as values, in both the compact and the indented
  // layout.
  EXPECT_EQ(write_json_compact(v, JsonEscape::terminal), R"({"k\u007f":["\u0085"]})");
  EXPECT_EQ(write_json_indented(v, JsonEscape::terminal),
            "{\n  \"k\\u007f\": [\n    \"\\u0085\"\n  ]\n}");
}

TEST(JsonWrite, FloatForms) {
  struct Case {
    const char* name;
    double value;
    const char* json;
    const char* plain;
  };
  // The JSON form uses exponent notation below 1e-5 and at or above 1e16, and it always has a
  // fraction or an exponent so the text reads back as a float. The plain form never uses an
  // exponent. Both use the shortest digits that round-trip, as 0.1 + 0.2 shows.
  const Case cases[] = {
      {"whole number", 1.0, "1.0", "1.0"},
      {"half", 0.5, "0.5", "0.5"},
      {"small fraction", 0.00012, "0.00012", "0.00012"},
      {"integer and fraction parts", 123.456, "123.456", "123.456"},
      {"negative", -1.5, "-1.5", "-1.5"},
      {"zero", 0.0, "0.0", "0.0"},
      {"negative zero", -0.0, "-0.0", "-0.0"},
      {"smallest plain in JSON", 1e-5, "0.00001", "0.00001"},
      {"largest exponent form below one", 1e-6, "1e-6", "0.000001"},
      {"small with two digits", 2.5e-7, "2.5e-7", "0.00000025"},
      {"largest plain in JSON", 9999999999999998.0, "9999999999999998.0", "9999999999999998.0"},
      {"smallest exponent form above one", 1e16, "1e+16", "10000000000000000.0"},
      {"seventeen digits", 1.2345678901234568e17, "1.2345678901234568e+17", "123456789012345680.0"},
      {"shortest round trip", 0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
      {"largest double", 1.7976931348623157e308, "1.7976931348623157e+308", nullptr},
      {"smallest subnormal", 5e-324, "5e-324", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_float_json(c.value), c.json);
    if (c.plain) {
      EXPECT_EQ(format_float_plain(c.value), c.plain);
    }
    // Every form reads back to the same number.
    auto back = parse_json(format_float_json(c.value));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->get<double>(), c.value);
  }
  // The plain form names non-finite values, while the compact writer outputs infinity as null,
  // because JSON has no such number.
  EXPECT_EQ(format_float_plain(std::numeric_limits<double>::quiet_NaN()), "NaN");
  EXPECT_EQ(format_float_plain(-std::numeric_limits<double>::infinity()), "-inf");
  JsonValue non_finite = JsonValue::array({std::numeric_limits<double>::infinity(), 1.5});
  EXPECT_EQ(write_json_compact(non_finite), "[null,1.5]");
}

TEST(JsonDescribe, ValuesAsTypeErrorsNameThem) {
  EXPECT_EQ(describe_json_value(nullptr), "null");
  EXPECT_EQ(describe_json_value(true), "boolean `true`");
  EXPECT_EQ(describe_json_value(JsonValue(std::uint64_t{5})), "integer `5`");
  EXPECT_EQ(describe_json_value(JsonValue(std::int64_t{-5})), "integer `-5`");
  EXPECT_EQ(describe_json_value(1500.0), "floating point `1500.0`");
  EXPECT_EQ(describe_json_value(JsonValue::array()), "sequence");
  EXPECT_EQ(describe_json_value(JsonValue::object()), "map");
  EXPECT_EQ(describe_json_value("a\"b\\c\td\x1b\xc3\xa9"),
            "string \"a\\\"b\\\\c\\td\\u{1b}\xc3\xa9\"");
  EXPECT_EQ(json_invalid_type(nullptr, "struct PhoneDestination").to_string(),
            "invalid type: null, expected struct PhoneDestination");
}

TEST(JsonDescribe, DebugQuoting) {
  EXPECT_EQ(debug_quote(std::string("a\0b\r\n'", 6)), "\"a\\0b\\r\\n'\"");
  EXPECT_EQ(debug_quote("\xe2\x80\x8b\x7f\xc2\x85"), "\"\\u{200b}\\u{7f}\\u{85}\"");
  EXPECT_EQ(debug_quote("\xff"), "\"\xef\xbf\xbd\"");
}

TEST(JsonReaderCursor, StringValueOrTypeError) {
  struct Case {
    const char* name;
    const char* text;
    const char* error;
  };
  // For scalars, a type error points at the end of the value read: "-2.5" in "  -2.5 " ends at
  // column 6, and "null" at column 4. Syntax errors keep the parser's own messages and positions.
  const Case cases[] = {
      {"integer", "1", "invalid type: integer `1`, expected a string at line 1 column 1"},
      {"float between blanks", "  -2.5 ",
       "invalid type: floating point `-2.5`, expected a string at line 1 column 6"},
      {"null", "null", "invalid type: null, expected a string at line 1 column 4"},
      {"list", " [1]", "invalid type: sequence, expected a string at line 1 column 1"},
      {"object", "{}", "invalid type: map, expected a string at line 1 column 0"},
      {"cut-off literal", "nul", "EOF while parsing a value at line 1 column 3"},
      {"bare word", "x", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JsonReader reader(c.text);
    auto r = reader.read_string_value("a string");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.error);
  }
  JsonReader reader(" \"ok\" ");
  // After a successful read, finish succeeds when only white space is left.
  EXPECT_EQ(reader.read_string_value("a string").value(), "ok");
  EXPECT_TRUE(reader.finish());
}

}  // namespace
}  // namespace karvel::base
