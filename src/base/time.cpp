/*
 * Converts between RFC 3339 text and UtcTime. parse_rfc3339 consumes its input view field by field
 * through number and expect_char, which advance the view by reference and report one of the fixed
 * error texts. Once the whole text is read, it checks the day against the month and turns date,
 * time and offset into UTC seconds with days_from_civil. format_rfc3339 goes the other way with
 * civil_from_days. A leap second is held as second 59 with nanoseconds of 1e9 or more, which
 * format_rfc3339 turns back into second 60.
 */
#include "base/time.hpp"

#include <fmt/format.h>

#include <chrono>

namespace karvel::base {
namespace {

constexpr const char* k_out_of_range = "input is out of range";
constexpr const char* k_invalid = "input contains invalid characters";
constexpr const char* k_too_short = "premature end of input";
constexpr const char* k_too_long = "trailing input";

using ParseError = std::unexpected<std::string>;

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Reads between min and max decimal digits; fewer than min is an error.
[[nodiscard]] std::expected<std::int64_t, std::string> number(std::string_view& s, std::size_t min,
                                                              std::size_t max) {
  // Too few bytes means premature end even when they are not digits. Callers pass max at most 9,
  // so n cannot overflow. Example: "12a" with min 1 and max 9 reads 12 and leaves "a".
  if (s.size() < min) return ParseError(k_too_short);
  std::int64_t n = 0;
  std::size_t i = 0;
  for (; i < max && i < s.size(); ++i) {
    if (!is_digit(s[i])) {
      if (i < min) return ParseError(k_invalid);
      break;
    }
    n = n * 10 + (s[i] - '0');
  }
  s.remove_prefix(i);
  return n;
}

[[nodiscard]] std::expected<void, std::string> expect_char(std::string_view& s, char c) {
  if (s.empty()) return ParseError(k_too_short);
  if (s.front() != c) return ParseError(k_invalid);
  s.remove_prefix(1);
  return {};
}

// 1900 is not a leap year; 2000 is.
bool leap_year(std::int64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// m must be 1..12; parse_rfc3339 checks the month before calling.
unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned k_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap_year(y) ? 29 : k_days[m - 1];
}

}  // namespace

// Counts years from March so the leap day is the last day of a year, and floors era for negative
// years. Traced for 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306 and doe 135080, giving 0.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The inverse of days_from_civil: day 0 gives 1970-01-01, and the era division rounds down so days
// before 0 work too.
void civil_from_days(std::int64_t z, std::int64_t& year, unsigned& month, unsigned& day) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  year = yoe + era * 400 + (month <= 2);
}

UtcTime UtcTime::now() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  // tv_nsec lies within 0..999999999, so the cast keeps its value.
  return UtcTime{ts.tv_sec, static_cast<std::uint32_t>(ts.tv_nsec)};
}

std::expected<UtcTime, std::string> parse_rfc3339(std::string_view s) {
  auto year = number(s, 4, 4);
  if (!year) return ParseError(year.error());
  if (auto r = expect_char(s, '-'); !r) return ParseError(r.error());
  auto month = number(s, 2, 2);
  if (!month) return ParseError(month.error());
  if (*month < 1 || *month > 12) return ParseError(k_out_of_range);
  if (auto r = expect_char(s, '-'); !r) return ParseError(r.error());
  auto day = number(s, 2, 2);
  if (!day) return ParseError(day.error());
  if (*day < 1 || *day > 31) return ParseError(k_out_of_range);

  // Date and time may be separated by T, t or one blank.
  if (s.empty()) return ParseError(k_too_short);
  if (s.front() != 'T' && s.front() != 't' && s.front() != ' ') return ParseError(k_invalid);
  s.remove_prefix(1);

  auto hour = number(s, 2, 2);
  if (!hour) return ParseError(hour.error());
  if (*hour > 23) return ParseError(k_out_of_range);
  if (auto r = expect_char(s, ':'); !r) return ParseError(r.error());
  auto minute = number(s, 2, 2);
  if (!minute) return ParseError(minute.error());
  if (*minute > 59) return ParseError(k_out_of_range);
  if (auto r = expect_char(s, ':'); !r) return ParseError(r.error());
  auto second = number(s, 2, 2);
  if (!second) return ParseError(second.error());
  // 60 is allowed for a leap second and folded in below.
  if (*second > 60) return ParseError(k_out_of_range);

  std::int64_t nanos = 0;
  if (!s.empty() && s.front() == '.') {
    s.remove_prefix(1);
    std::size_t before = s.size();
    auto frac = number(s, 1, 9);
    if (!frac) return ParseError(frac.error());
    // The fraction is scaled to nine digits: ".5" reads 5 from one digit and becomes 500000000.
    std::size_t digits = before - s.size();
    nanos = *frac;
    for (std::size_t i = digits; i < 9; ++i) nanos *= 10;
    while (!s.empty() && is_digit(s.front())) s.remove_prefix(1);  // past the ninth digit
  }

  // Offset: Z, or +HH:MM / -HH:MM (also the Unicode minus sign).
  std::int64_t offset = 0;
  if (s.empty()) return ParseError(k_too_short);
  if (s.front() == 'Z' || s.front() == 'z') {
    s.remove_prefix(1);
  } else {
    bool negative;
    if (s.front() == '+') {
      negative = false;
      s.remove_prefix(1);
    } else if (s.front() == '-') {
      negative = true;
      s.remove_prefix(1);
    } else if (s.starts_with("\u2212")) {
      negative = true;
      s.remove_prefix(3);
    } else {
      return ParseError(k_invalid);
    }
    if (s.size() < 2) return ParseError(k_too_short);
    if (!is_digit(s[0]) || !is_digit(s[1])) return ParseError(k_invalid);
    std::int64_t oh = (s[0] - '0') * 10 + (s[1] - '0');
    s.remove_prefix(2);
    if (auto r = expect_char(s, ':'); !r) return ParseError(r.error());
    if (s.size() < 2) return ParseError(k_too_short);
    // A minute tens digit of 6 to 9 is out of range; any other non-digit is invalid.
    if (s[0] >= '6' && s[0] <= '9' && is_digit(s[1])) return ParseError(k_out_of_range);
    if (!(s[0] >= '0' && s[0] <= '5') || !is_digit(s[1])) return ParseError(k_invalid);
    std::int64_t om = (s[0] - '0') * 10 + (s[1] - '0');
    s.remove_prefix(2);
    // The hour is range-checked only once the whole offset has been read.
    if (oh > 23) return ParseError(k_out_of_range);
    offset = (oh * 60 + om) * 60;
    if (negative) offset = -offset;
  }
  if (!s.empty()) return ParseError(k_too_long);

  // The day is checked against its month only after the whole text is read, so
  // "2023-02-30T00:00:00Zx" reports trailing input rather than out of range.
  if (static_cast<unsigned>(*day) > days_in_month(*year, static_cast<unsigned>(*month))) {
    return ParseError(k_out_of_range);
  }
  std::int64_t sec = *second;
  if (sec == 60) {  // a leap second is kept as :59 plus a second's worth of nanoseconds
    sec = 59;
    nanos += 1'000'000'000;
  }
  std::int64_t days =
      days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
  // Subtracting the offset converts to UTC: 10:00+02:00 becomes 08:00.
  std::int64_t seconds = days * 86400 + *hour * 3600 + *minute * 60 + sec - offset;
  return UtcTime{seconds, static_cast<std::uint32_t>(nanos)};
}

std::string format_rfc3339(UtcTime t) {
  // Floor division gives times before the epoch a non-negative rem: -1 second gives day -1 and rem
  // 86399, which formats as 1969-12-31T23:59:59Z.
  std::int64_t days = t.seconds >= 0 ? t.seconds / 86400 : -((-t.seconds + 86399) / 86400);
  std::int64_t rem = t.seconds - days * 86400;
  std::int64_t year;
  unsigned month, day;
  civil_from_days(days, year, month, day);
  std::uint32_t nanos = t.nanoseconds;
  std::int64_t second = rem % 60;
  if (nanos >= 1'000'000'000) {  // leap second
    nanos -= 1'000'000'000;
    second += 1;
  }
  std::string out;
  // Years outside 0..9999 get a sign and at least four digits, such as -0001.
  if (year >= 0 && year <= 9999) {
    out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year, month, day, rem / 3600,
                      rem / 60 % 60, second);
  } else {
    out = fmt::format("{:+05}-{:02}-{:02}T{:02}:{:02}:{:02}", year, month, day, rem / 3600,
                      rem / 60 % 60, second);
  }
  if (nanos != 0) {
    // Picks the shortest exact fraction: 123000000 gives .123, 1000 gives .000001, and 1500 gives
    // .000001500.
    if (nanos % 1'000'000 == 0) {
      out += fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      out += fmt::format(".{:06}", nanos / 1'000);
    } else {
      out += fmt::format(".{:09}", nanos);
    }
  }
  out += 'Z';
  return out;
}

}  // namespace karvel::base
