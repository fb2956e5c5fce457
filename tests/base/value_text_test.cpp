/*
 * Checks the text helpers against tables of expected output. It covers the debug quote on its own
 * and beside the JSON and TOML string writers, the wording of value descriptions and
 * deserialization errors, and the UTF-8 decoder with its white-space trim and split functions.
 * Each table row carries a name for SCOPED_TRACE, so a failure reports which row broke. The tests
 * share no state.
 */
#include "base/value_text.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "base/json_write.hpp"
#include "base/toml_write.hpp"
#include "base/utf8.hpp"

namespace karvel::base {
namespace {

// One debug quote for every reader: the escapes, what counts as unprintable, and bytes that
// are not UTF-8.
TEST(DebugQuote, EscapesWhatWouldNotShow) {
  struct Case {
    const char* name;
    std::string text;
    const char* quoted;
  };
  // The first row uses std::string with an explicit length of 13 so the embedded NUL stays in the
  // text. The last row shows two invalid runs, the lone \xff and the cut-off \xe2\x82, each
  // becoming one copy of the same three-byte replacement sequence, while printable non-ASCII
  // passes through raw.
  const Case cases[] = {
      {"named escapes", std::string("a\"b\\c\td\re\nf\0g", 13), R"("a\"b\\c\td\re\nf\0g")"},
      {"C0 and C1 controls", "\x1b\x7f\xc2\x85", R"("\u{1b}\u{7f}\u{85}")"},
      {"combining acute",
       "\xcc\x81"
       "e",
       R"("\u{301}e")"},
      {"non-characters", "\xef\xbf\xbe\xef\xbf\xbf\xf0\x9f\xbf\xbe",
       R"("\u{fffe}\u{ffff}\u{1fffe}")"},
      {"format and separators", "\xe2\x80\x8b\xe2\x80\xae\xe2\x80\xa8\xef\xbb\xbf",
       R"("\u{200b}\u{202e}\u{2028}\u{feff}")"},
      {"private use", "\xee\x80\x80", R"("\u{e000}")"},
      {"printable non-ASCII", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
       "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"not UTF-8", "a\xff\xe2\x82", "\"a\xef\xbf\xbd\xef\xbf\xbd\""},
  };
  // Every row runs from the same source line, so the trace name is the only thing telling failures
  // apart.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(debug_quote(c.text), c.quoted);
  }
}

// JSON strings, TOML basic strings and the debug quote share their short escapes and differ
// in the rest: which controls have a short form and how the others are written.
TEST(Quoting, EachCharacterThroughTheThreeQuotings) {
  struct Case {
    const char* name;
    std::string text;
    const char* json;
    const char* toml;
    const char* debug;
  };
  // The rows show where the three writers part. Backspace and form feed have short forms in JSON
  // and TOML but not in the debug quote. NUL is \0 only in the debug quote. JSON writes hex in
  // lowercase and TOML in uppercase, and DEL passes raw through JSON alone.
  const Case cases[] = {
      {"quote", "\"", R"("\"")", R"("\"")", R"("\"")"},
      {"backslash", "\\", R"("\\")", R"("\\")", R"("\\")"},
      {"tab newline return", "\t\n\r", R"("\t\n\r")", R"("\t\n\r")", R"("\t\n\r")"},
      {"backspace", "\b", R"("\b")", R"("\b")", R"("\u{8}")"},
      {"form feed", "\f", R"("\f")", R"("\f")", R"("\u{c}")"},
      {"nul", std::string(1, '\0'), R"("\u0000")", R"("\u0000")", R"("\0")"},
      {"escape", "\x1b", R"("\u001b")", R"("\u001B")", R"("\u{1b}")"},
      {"delete", "\x7f", "\"\x7f\"", R"("\u007F")", R"("\u{7f}")"},
      {"apostrophe and non-ASCII", "'\xc3\xa9", "\"'\xc3\xa9\"", "\"'\xc3\xa9\"", "\"'\xc3\xa9\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // append_json_string appends rather than returns, so each row starts from a fresh empty
    // string.
    std::string json;
    append_json_string(json, c.text);
    EXPECT_EQ(json, c.json);
    EXPECT_EQ(toml_string_text(c.text), c.toml);
    EXPECT_EQ(debug_quote(c.text), c.debug);
  }
}

TEST(ValueText, DescriptionsAndTheInvalidTypeFamily) {
  EXPECT_EQ(ValueDescription::unit().describe(), "unit value");
  EXPECT_EQ(ValueDescription::null().describe(), "null");
  EXPECT_EQ(ValueDescription::signed_int(-5).describe(), "integer `-5`");
  // Large floats are written in full positional form with a trailing ".0" rather than in exponent
  // form.
  EXPECT_EQ(ValueDescription::floating(1e20).describe(),
            "floating point `100000000000000000000.0`");
  // The string description reuses the debug quote, so the tab shows as \t.
  EXPECT_EQ(ValueDescription::str("x\ty").describe(), R"(string "x\ty")");
  EXPECT_EQ(invalid_type_text(ValueDescription::boolean_value(true), "a string"),
            "invalid type: boolean `true`, expected a string");
  EXPECT_EQ(invalid_length_text(2, with_count("struct Analysis", 1)),
            "invalid length 2, expected struct Analysis with 1 element");
  // The lists scale their wording with the count: one name stands alone, two are joined by "or",
  // three get "one of", and an empty span says there are no fields.
  constexpr std::array<std::string_view, 3> three{"a", "b", "c"};
  EXPECT_EQ(unknown_variant_text("x", std::span(three).first(1)),
            "unknown variant `x`, expected `a`");
  EXPECT_EQ(unknown_variant_text("x", std::span(three).first(2)),
            "unknown variant `x`, expected `a` or `b`");
  EXPECT_EQ(unknown_field_text("x", three), "unknown field `x`, expected one of `a`, `b`, `c`");
  EXPECT_EQ(unknown_field_text("x", {}), "unknown field `x`, there are no fields");
}

// Decoding starts at offset 0. On failure, length counts the maximal invalid subpart: a lead byte
// that no valid second byte can follow counts 1, as in the overlong, surrogate and above-range
// rows. A valid prefix counts its bytes, and it is marked incomplete only when the input ends
// rather than hitting a wrong byte.
TEST(Utf8, DecodeOneGivesTheMaximalInvalidSubpart) {
  struct Case {
    const char* name;
    std::string bytes;
    char32_t code_point;
    std::size_t length;
    bool valid;
    bool incomplete;
  };
  const Case cases[] = {
      {"ascii", "a", U'a', 1, true, false},
      {"four bytes", "\xf0\x9f\x98\x80", U'\U0001F600', 4, true, false},
      {"stray continuation", "\x80", 0, 1, false, false},
      {"overlong", "\xe0\x80\x80", 0, 1, false, false},
      {"surrogate", "\xed\xa0\x80", 0, 1, false, false},
      {"bad third byte", "\xe2\x82x", 0, 2, false, false},
      {"cut short", "\xe2\x82", 0, 2, false, true},
      {"above U+10FFFF", "\xf4\x90\x80\x80", 0, 1, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Utf8Unit u = decode_one(std::string_view(c.bytes), 0);
    EXPECT_EQ(u.valid, c.valid);
    EXPECT_EQ(u.length, c.length);
    EXPECT_EQ(u.incomplete, c.incomplete);
    // The expected code point is checked only on valid rows; the table fixes no value for
    // failures.
    if (c.valid) {
      EXPECT_EQ(u.code_point, c.code_point);
    }
  }
}

TEST(Utf8, TrimsUnicodeWhiteSpaceOnly) {
  // The multibyte white space at both ends is trimmed along with the ASCII blanks.
  EXPECT_EQ(trim_unicode_white_space("\xe3\x80\x80 \t key \xc2\xa0\n"), "key");
  EXPECT_EQ(trim_unicode_white_space("\xe2\x80\x8b"
                                     "key"),
            "\xe2\x80\x8b"
            "key");  // ZWSP is not
  // An invalid byte counts as content, not white space, so only the spaces around it go.
  EXPECT_EQ(trim_unicode_white_space(" \xff "), "\xff");
  EXPECT_EQ(trim_unicode_white_space(" \t"), "");
}

TEST(Utf8, SplitsAtRunsOfUnicodeWhiteSpace) {
  using Pieces = std::vector<std::string_view>;
  EXPECT_EQ(split_unicode_white_space(" a\u3000\u00a0b\tc "), (Pieces{"a", "b", "c"}));
  // Only white space splits, so an invalid byte or a zero-width space stays inside its piece.
  EXPECT_EQ(split_unicode_white_space("a\xff b\u200bc"), (Pieces{"a\xff", "b\u200bc"}));
  // Input that is all white space gives no pieces at all, not one empty piece.
  EXPECT_EQ(split_unicode_white_space(" \n "), Pieces{});
}

TEST(Utf8, AsciiBlanksLeaveOtherWhiteSpace) {
  using Pieces = std::vector<std::string_view>;
  // The ASCII trim also takes vertical tab and form feed.
  EXPECT_EQ(trim_ascii_white_space(" \t\v\f\r\n 42 \n"), "42");
  EXPECT_EQ(trim_ascii_white_space("\xc2\xa0"
                                   "42\xe3\x80\x80"),
            "\xc2\xa0"
            "42\xe3\x80\x80");
  EXPECT_EQ(trim_ascii_white_space(" \t"), "");
  // The multibyte white space between b and c stays inside the piece, while form feed, vertical
  // tab, a double space and CR LF all split.
  EXPECT_EQ(split_ascii_white_space("\fa\vb\xc2\xa0"
                                    "c  d\r\n"),
            (Pieces{"a",
                    "b\xc2\xa0"
                    "c",
                    "d"}));
  EXPECT_EQ(split_ascii_white_space(" \n "), Pieces{});
}

}  // namespace
}  // namespace karvel::base
