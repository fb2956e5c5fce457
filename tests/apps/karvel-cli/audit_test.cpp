/*
 * Table tests for the audit command's helpers: parsing --since into the UTC text that gets
 * compared, quoting CSV fields, shortening list titles, and picking the colour code for request
 * states and decisions. Each table row runs under SCOPED_TRACE, so a failure names its case.
 */
#include "apps/karvel-cli/audit.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

namespace karvel::cli {
namespace {

// Every accepted input becomes one form: a T separator, a +00:00 offset, and a fraction that keeps
// its own digits but has at least three. For example, 02:00+02:00 moves back two hours to 00:00,
// and .5 becomes .500.
TEST(ParseSince, DatesAndRfc3339BecomeTheComparedUtcText) {
  const struct {
    std::string_view name;
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"date alone is midnight UTC", "2024-05-01", "2024-05-01T00:00:00+00:00"},
      {"offset moved to UTC", "2024-05-01T02:00:00+02:00", "2024-05-01T00:00:00+00:00"},
      {"fraction padded to milliseconds", "2024-05-01T10:00:00.5+02:00",
       "2024-05-01T08:00:00.500+00:00"},
      {"Z", "2024-05-01T08:00:00Z", "2024-05-01T08:00:00+00:00"},
      {"lower-case t and z", "2024-05-01t08:00:00z", "2024-05-01T08:00:00+00:00"},
      {"blank between date and time, microseconds", "2024-05-01 08:00:00.000001Z",
       "2024-05-01T08:00:00.000001+00:00"},
      {"nanoseconds, negative half-hour offset", "2024-05-01T08:00:00.123456789-01:30",
       "2024-05-01T09:30:00.123456789+00:00"},
      {"UTC suffix", "2024-05-01T08:00:00UTC", "2024-05-01T08:00:00+00:00"},
      {"lower-case utc suffix", "2024-05-01T08:00:00utc", "2024-05-01T08:00:00+00:00"},
      {"leap day", "2024-02-29", "2024-02-29T00:00:00+00:00"},
      {"offset crosses the year", "2024-12-31T23:30:00-01:00", "2025-01-01T00:30:00+00:00"},
      {"last instant of year 9999", "9999-12-31T23:59:59.999999999Z",
       "9999-12-31T23:59:59.999999999+00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto since = parse_since(c.in);
    ASSERT_TRUE(since) << since.error();
    EXPECT_EQ(*since, c.out);
  }
  // These are rejected: words, empty text, an unpadded month, Feb 29 in a non-leap year, a time
  // with no offset, an offset on a bare date, an out-of-range month or hour, and a leading blank.
  // Instants past year 9999 once shifted to UTC are rejected too: 23:00-01:00 on the last day
  // would become 10000-01-01T00:00.
  for (const std::string_view bad :
       {"yesterday", "", "2024-5-01", "2023-02-29", "2024-05-01T08:00:00", "2024-05-01Z",
        "2024-13-01", "2024-05-01T25:00:00Z", " 2024-05-01",
        // after year 9999 once in UTC
        "9999-12-31T23:00:00-01:00", "9999-12-31T22:30:00-01:30"}) {
    auto since = parse_since(bad);
    ASSERT_FALSE(since) << bad;
    // For these plain inputs the message quotes the input as it was given.
    EXPECT_EQ(since.error(),
              fmt::format("cannot parse --since \"{}\"; use YYYY-MM-DD or RFC3339", bad));
  }
  // A double quote and a line feed in the input appear escaped as \" and \n, so the message stays
  // on one line.
  EXPECT_EQ(parse_since("a\"b\n").error(),
            "cannot parse --since \"a\\\"b\\n\"; use YYYY-MM-DD or RFC3339");
}

// Quoting happens only for a comma, a double quote or a line feed, and inner quotes are doubled. A
// lone carriage return, blanks and empty text pass through untouched.
TEST(CsvField, QuotesOnlyCommaQuoteAndLineFeed) {
  const struct {
    std::string_view name;
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"comma", "a,b", "\"a,b\""},
      {"quotes doubled", "say \"hi\"", "\"say \"\"hi\"\"\""},
      {"line feed", "two\nlines", "\"two\nlines\""},
      {"plain", "plain", "plain"},
      {"empty", "", ""},
      {"carriage return alone", "lone\rreturn", "lone\rreturn"},
      {"blanks", "  blanks  ", "  blanks  "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(csv_field(c.in), c.out);
  }
}

TEST(ListTitle, FortyBytesWholeLongerCutTo39AndEllipsis) {
  const std::string forty(40, 't');
  EXPECT_EQ(list_title(forty), forty);
  // The limit is 40 bytes: 41 t's become 39 t's plus the three-byte ellipsis. With 38 t's and two
  // two-byte é's (42 bytes), the cut at byte 39 falls inside the first é, so only the 38 t's are
  // kept.
  EXPECT_EQ(list_title(forty + "u"), std::string(39, 't') + "…");
  // A cut inside a character moves back to its start.
  EXPECT_EQ(list_title(std::string(38, 't') + "éé"), std::string(38, 't') + "…");
}

// Matching is exact and case-sensitive, so an unknown or differently cased name gives 0. Approved
// gets a decision colour but 0 from state_colour.
TEST(Colours, StatesAndDecisions) {
  EXPECT_EQ(state_colour("Pending"), 33);
  EXPECT_EQ(state_colour("AwaitingNotification"), 33);
  EXPECT_EQ(state_colour("Resolved"), 32);
  EXPECT_EQ(state_colour("TimedOut"), 31);
  EXPECT_EQ(state_colour("NotifyFailed"), 31);
  EXPECT_EQ(state_colour("Approved"), 0);
  EXPECT_EQ(state_colour("resolved"), 0);
  EXPECT_EQ(decision_colour("Approved"), 32);
  EXPECT_EQ(decision_colour("Denied"), 31);
  EXPECT_EQ(decision_colour("TimedOut"), 31);
  EXPECT_EQ(decision_colour("Resolved"), 0);
}

}  // namespace
}  // namespace karvel::cli
