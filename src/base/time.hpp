#pragma once
// UTC points in time as seconds and nanoseconds since the Unix epoch, and RFC 3339 text.

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace karvel::base {

struct UtcTime {
  std::int64_t seconds = 0;       // since 1970-01-01T00:00:00Z
  std::uint32_t nanoseconds = 0;  // 0..999'999'999; 1e9.. only for a leap second (":60")

  auto operator<=>(const UtcTime&) const = default;

  static UtcTime now();
};

// Parses an RFC 3339 date and time (a blank or lower-case t in place of T, a lower-case z
// are tolerated; fraction digits past the ninth are ignored) and converts it to UTC.
// Errors are exactly one of: "input is out of range", "no possible date and time matching
// input", "input is not enough for unique date and time", "input contains invalid
// characters", "premature end of input", "trailing input", "bad or unsupported format string".
[[nodiscard]] std::expected<UtcTime, std::string> parse_rfc3339(std::string_view text);

// RFC 3339 in UTC ending in "Z": no fraction when the nanoseconds are zero, otherwise the
// shortest of 3, 6 or 9 digits that holds them exactly.
std::string format_rfc3339(UtcTime t);

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);
void civil_from_days(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day);

}  // namespace karvel::base
