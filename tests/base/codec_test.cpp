/*
 * Checks the byte codecs in base: hex, base64 in padded, unpadded and URL forms, UTF-8 validation
 * and lossy repair, big-endian integer packing, and UUID parsing and formatting. Most tests run a
 * table of cases in a loop under SCOPED_TRACE, so a failure names its case. Encoders and decoders
 * are checked against the same inputs in both directions. Refusals compare the exact error text,
 * so any change to a message has to be made here as well.
 */
#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "base/endian.hpp"
#include "base/hex.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"

namespace karvel::base {
namespace {

TEST(Hex, EncodesLowerAndDecodesStrictly) {
  // Encoding always uses lowercase digits. hex_decode accepts either case, while hex_decode_lower
  // refuses uppercase.
  EXPECT_EQ(hex_encode(to_bytes("\x01\xab\xff")), "01abff");
  EXPECT_EQ(hex_decode("01ABff"), to_bytes("\x01\xab\xff"));
  EXPECT_FALSE(hex_decode_lower("01ABff"));
  // An odd length, a non-hex digit, blanks and a 0x prefix are all refused; an empty string
  // decodes to no bytes.
  for (const char* bad : {"0", "0g", "  ", "0x12"}) EXPECT_FALSE(hex_decode(bad)) << bad;
  EXPECT_EQ(hex_decode(""), Bytes{});
}

TEST(Base64, RoundTripsEveryTailLength) {
  struct Case {
    const char* name;
    const char* raw;
    const char* standard;
    const char* url;
  };
  // One case per tail length: one byte pads to "Zg==", two to "Zm8=", three need no padding. The
  // URL form drops the padding, and the last case shows + and / becoming - and _.
  const Case cases[] = {{"empty", "", "", ""},
                        {"one byte", "f", "Zg==", "Zg"},
                        {"two bytes", "fo", "Zm8=", "Zm8"},
                        {"three bytes", "foo", "Zm9v", "Zm9v"},
                        {"four bytes", "foob", "Zm9vYg==", "Zm9vYg"},
                        {"symbols that differ in the URL alphabet", "\xfb\xff", "+/8=", "-_8"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base64_encode(as_bytes(c.raw)), c.standard);
    EXPECT_EQ(base64url_encode(as_bytes(c.raw)), c.url);
    EXPECT_EQ(base64_decode(c.standard), to_bytes(c.raw)) << c.standard;
    EXPECT_EQ(base64url_decode(c.url), to_bytes(c.raw)) << c.url;
  }
}

// Every deviation is refused, and the error says which one.
TEST(Base64, RefusesEveryDeviationWithItsReason) {
  enum Form { padded, unpadded, url };
  struct Case {
    const char* text;
    Form form;
    const char* error;
  };
  // The symbol in each message is the decimal byte value (104 is 'h', 10 a newline, 32 a blank),
  // and the offset is zero-based. "Invalid last symbol" covers a final symbol whose unused low
  // bits are not zero: in "Zh", 'h' has its lowest bit set where 'g' has none. A lone leftover
  // symbol, as in "Z" or "Zm9vY", is an input-length error.
  const Case cases[] = {
      {"Zg", padded, "Invalid padding"},
      {"Zg=", padded, "Invalid padding"},
      {"Zh==", padded, "Invalid last symbol 104, offset 1."},
      {"Z===", padded, "Invalid padding"},
      {"Zm9vYg====", padded, "Invalid padding"},
      {"Zm9v=", padded, "Invalid padding"},
      {"Zg==Zg==", padded, "Invalid padding"},
      {"=Zg=", padded, "Invalid padding"},
      {"Zm9v\n", padded, "Invalid symbol 10, offset 4."},
      {"Zm9v Yg==", padded, "Invalid symbol 32, offset 4."},
      {"-_8=", padded, "Invalid symbol 45, offset 0."},
      {"Zm8=", unpadded, "Invalid padding"},
      {"Z", unpadded, "Invalid input length"},
      {"YR", unpadded, "Invalid last symbol 82, offset 1."},
      {"Zg==", url, "Invalid padding"},
      {"Zh", url, "Invalid last symbol 104, offset 1."},
      {"Zm9vY", url, "Invalid input length"},
      {"+/8", url, "Invalid symbol 43, offset 0."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = c.form == padded     ? base64_decode(c.text)
                   : c.form == unpadded ? base64_decode_unpadded(c.text)
                                        : base64url_decode(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
  // The unpadded decoder still accepts a correct unpadded tail.
  EXPECT_EQ(base64_decode_unpadded("Zm8"), to_bytes("fo"));
}

TEST(Utf8, ReportsPositionAndLength) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* message;  // nullptr: valid
  };
  // A bad sequence is reported with its length and starting index, and input cut off at the end is
  // reported as incomplete. Overlong, surrogate and above-U+10FFFF forms fail at their first byte
  // with length 1. A bad continuation byte counts the valid bytes before it, so "bad fourth byte"
  // reports 3.
  const Case cases[] = {
      {"ASCII", "plain", nullptr},
      {"two-, three- and four-byte sequences", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", nullptr},
      {"stray byte", "\xff", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"two-byte cut short", "ab\xc3", "incomplete utf-8 byte sequence from index 2"},
      {"three-byte cut short", "ab\xe2\x82", "incomplete utf-8 byte sequence from index 2"},
      {"bad third byte", "\xe2\x82x", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"overlong", "\xc0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"surrogate", "a\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 1"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"bad fourth byte", "\xf0\x9f\x98x", "invalid utf-8 sequence of 3 bytes from index 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto valid = check_utf8(as_bytes(c.bytes));
    if (!c.message) {
      EXPECT_TRUE(valid) << c.bytes;
    } else {
      ASSERT_FALSE(valid) << c.message;
      EXPECT_EQ(valid.error().message(), c.message);
    }
  }
}

TEST(Utf8, LossyReplacesEachInvalidSubpart) {
  // Each invalid subpart becomes one U+FFFD (EF BF BD): the stray byte, the three-byte start cut
  // short before 'x', and the four-byte start cut off at the end. The valid letters stay in place.
  EXPECT_EQ(utf8_lossy(as_bytes("a\xff"
                                "b\xe2\x82x\xf0\x9f")),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBDx\xEF\xBF\xBD");
}

TEST(BigEndian, MostSignificantByteFirst) {
  Bytes out;
  append_be(out, std::uint16_t{0x0102});
  append_be(out, std::uint32_t{0x03040506});
  append_be(out, std::uint64_t{0x0708090a0b0c0d0e});
  // The appends add 2 + 4 + 8 = 14 bytes, most significant first, so the output runs 1 to 14, and
  // load_be reads the values back from offsets 0, 2 and 6.
  EXPECT_EQ(out, (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}));
  EXPECT_EQ(load_be<std::uint16_t>(out.data()), 0x0102u);
  EXPECT_EQ(load_be<std::uint32_t>(out.data() + 2), 0x03040506u);
  EXPECT_EQ(load_be<std::uint64_t>(out.data() + 6), 0x0708090a0b0c0d0eu);
  std::uint8_t four[4];
  // store_be writes into a raw array with no size check, so the buffer has to hold the whole
  // value.
  store_be(four, std::uint32_t{0xfffffffe});
  EXPECT_EQ(load_be<std::uint32_t>(four), 0xfffffffeu);
  EXPECT_EQ(four[0], 0xff);
  EXPECT_EQ(four[3], 0xfe);
}

TEST(Uuid, ParsesAndFormats) {
  // Parsing accepts uppercase, while to_string always prints the lowercase hyphenated form. The
  // version, 7 here, is the first digit of the third group.
  auto u = Uuid::parse("0190B6E2-3F4A-7C3D-8E5F-0123456789AB");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->to_string(), "0190b6e2-3f4a-7c3d-8e5f-0123456789ab");
  EXPECT_EQ(u->version(), 7u);
  EXPECT_EQ(Uuid::parse("0190b6e23f4a7c3d8e5f0123456789ab"), u);

  // Every standard form; braces and the URN prefix go with the hyphenated form only.
  for (const char* form :
       {"{0190b6e2-3f4a-7c3d-8e5f-0123456789ab}", "urn:uuid:0190b6e2-3f4a-7c3d-8e5f-0123456789ab",
        "URN:UUID:0190B6E2-3F4A-7C3D-8E5F-0123456789AB"}) {
    EXPECT_EQ(Uuid::parse(form), u) << form;
  }
  struct Bad {
    const char* text;
    const char* error;
  };
  // Character positions are one-based: in the second bad case the digit where a hyphen belongs is
  // the 14th character. With braces the whole input is counted (34, 37), but after a URN prefix
  // only the rest is counted, and only the 36-character form is allowed there.
  const Bad bad[] = {
      {"", "invalid length: expected 32 or 36 characters, found 0"},
      {"0190b6e2-3f4a-7c3d-8e5f-0123456789a",
       "invalid length: expected 32 or 36 characters, found 35"},
      {"0190b6e2-3f4a7-c3d-8e5f-0123456789ab", "invalid character at 14: expected `-`"},
      {"0190b6e2-3f4a-7c3d-8e5f-0123456789ag",
       "invalid character at 36: expected a hexadecimal digit"},
      {"0190b6e2+3f4a7c3d8e5f0123456789a", "invalid character at 9: expected a hexadecimal digit"},
      {"{0190b6e23f4a7c3d8e5f0123456789ab}",
       "invalid length: expected 32 or 36 characters, found 34"},
      {"urn:uuid:0190b6e23f4a7c3d8e5f0123456789ab",
       "invalid length: expected 36 characters, found 32"},
      {"{0190b6e2-3f4a-7c3d-8e5f-0123456789ab",
       "invalid length: expected 32 or 36 characters, found 37"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.text);
    auto parsed = Uuid::parse(b.text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), b.error);
  }
}

}  // namespace
}  // namespace karvel::base
