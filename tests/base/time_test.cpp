/*
 * Tests parse_rfc3339 and format_rfc3339 together: parsing accepts a blank or T as separator,
 * lower-case t and z, any fraction length and a numeric offset, and formatting always writes UTC
 * with Z. The round trips show that a fraction is written with at least three digits and at most
 * nine, and that years 0000 to 9999, leap days and second 60 survive. Failures carry one of four
 * fixed texts chosen by cause: input cut short, a character where it doesn't belong, text left
 * over after a complete value, or a field out of range.
 */
#include "base/time.hpp"

#include <gtest/gtest.h>

namespace karvel::base {
namespace {

TEST(Rfc3339, ParsesAndConvertsToUtc) {
  struct Case {
    const char* name;
    const char* text;
    const char* utc;
  };
  // The offset is subtracted to reach UTC: 12:00+02:00 gives 10:00Z, and 10:00-00:30 gives 10:30Z.
  const Case cases[] = {
      {"positive offset", "2024-05-01T12:00:00+02:00", "2024-05-01T10:00:00Z"},
      {"fraction padded to milliseconds", "2024-05-01T10:00:00.5Z", "2024-05-01T10:00:00.500Z"},
      {"lower-case t and z", "2024-05-01t10:00:00.000001z", "2024-05-01T10:00:00.000001Z"},
      {"blank, fraction cut to nanoseconds, negative half-hour offset",
       "2024-05-01 10:00:00.123456789123-00:30", "2024-05-01T10:30:00.123456789Z"},
      {"epoch", "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {"before the epoch", "1969-12-31T23:59:59.25Z", "1969-12-31T23:59:59.250Z"},
      {"year zero", "0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
      {"last second of year 9999", "9999-12-31T23:59:59Z", "9999-12-31T23:59:59Z"},
      {"leap day", "2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
      {"leap second", "2016-12-31T23:59:60Z", "2016-12-31T23:59:60Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = parse_rfc3339(c.text);
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(format_rfc3339(*t), c.utc);
  }
  // 253402300799 is the Unix second count for the last second of year 9999, so seconds counts from
  // 1970-01-01T00:00:00Z.
  EXPECT_EQ(parse_rfc3339("9999-12-31T23:59:59Z")->seconds, 253402300799);
}

TEST(Rfc3339, RefusesWithFixedTexts) {
  struct Case {
    const char* name;
    const char* text;
    const char* error;
  };
  // A text that stops at any field boundary, including an offset missing its minutes, is premature
  // end; a wrong separator or too few digits is invalid characters; text after Z is trailing
  // input; and a month, day, hour or offset field beyond its bound is out of range, the day
  // checked against that year's calendar.
  const Case cases[] = {
      {"empty", "", "premature end of input"},
      {"date only", "2024-05-01", "premature end of input"},
      {"no seconds", "2024-05-01T10:00", "premature end of input"},
      {"no offset", "2024-05-01T10:00:00", "premature end of input"},
      {"offset without minutes", "2024-05-01T10:00:00+02", "premature end of input"},
      {"wrong separator", "2024-05-01X10:00:00Z", "input contains invalid characters"},
      {"two-digit year", "24-05-01T10:00:00Z", "input contains invalid characters"},
      {"dot without digits", "2024-05-01T10:00:00.Z", "input contains invalid characters"},
      {"trailing text", "2024-05-01T10:00:00Zjunk", "trailing input"},
      {"month 13", "2024-13-01T10:00:00Z", "input is out of range"},
      {"February 29 of a common year", "2023-02-29T10:00:00Z", "input is out of range"},
      {"hour 24", "2024-05-01T24:00:00Z", "input is out of range"},
      {"offset hour 24", "2024-05-01T10:00:00+24:00", "input is out of range"},
      {"offset minute 60", "2024-05-01T10:00:00+02:60", "input is out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = parse_rfc3339(c.text);
    // ASSERT_FALSE ends the case early, so error() is read only from a failed result.
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error(), c.error);
  }
}

}  // namespace
}  // namespace karvel::base
