// Strings, keys, numbers and date-times of TOML 1.0.

#include "base/toml_scan.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "base/hex.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"

namespace karvel::base::toml_detail {

namespace {

// Control characters that no string or comment may hold (tab is allowed).
bool is_forbidden_control(char c) {
  // The byte is read as unsigned so that UTF-8 lead and continuation bytes (0x80 and up) never
  // count as control characters; only 0x00-0x1F other than tab, and 0x7F, are refused.
  auto u = static_cast<unsigned char>(c);
  return (u < 0x20 && u != '\t') || u == 0x7f;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// One escape sequence at the backslash; appends its character.
[[nodiscard]] TomlResult<void> scan_escape(TomlCursor& in, std::string& out) {
  // The cursor stays on the backslash until the whole escape is accepted, so every error span
  // starts at the backslash.
  std::size_t start = in.pos();
  char c = in.peek(1);
  std::size_t hex_digits = 0;
  switch (c) {
    case 'b':
      out += '\b';
      break;
    case 't':
      out += '\t';
      break;
    case 'n':
      out += '\n';
      break;
    case 'f':
      out += '\f';
      break;
    case 'r':
      out += '\r';
      break;
    case '"':
      out += '"';
      break;
    case '\\':
      out += '\\';
      break;
    case 'u':
      hex_digits = 4;
      break;
    case 'U':
      hex_digits = 8;
      break;
    default:
      // The span covers the backslash and the letter after it, for example "\q".
      return std::unexpected(in.error_at(start, 2, "invalid escape sequence"));
  }
  if (hex_digits == 0) {
    in.advance(2);
    return {};
  }
  std::uint32_t cp = 0;
  for (std::size_t i = 0; i < hex_digits; ++i) {
    int d = hex_digit_value(in.peek(2 + i));
    if (d < 0) return std::unexpected(in.error_at(start, 2 + i, "invalid unicode escape"));
    cp = cp * 16 + static_cast<std::uint32_t>(d);
  }
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
    return std::unexpected(
        in.error_at(start, 2 + hex_digits, "unicode escape is not a scalar value"));
  append_utf8(out, cp);
  in.advance(2 + hex_digits);
  return {};
}

// One-line basic (quote '"', escapes taken) or literal (quote '\'') string at its opening
// delimiter.
[[nodiscard]] TomlResult<std::string> scan_one_line(TomlCursor& in) {
  const char quote = in.peek();
  std::size_t start = in.pos();
  in.advance();
  std::string out;
  while (true) {
    char c = in.peek();
    // The at_end test comes before any other check because peek returns '\0' past the end, which
    // would otherwise count as a control character. The error is placed on the opening quote.
    if (in.at_end() || c == '\n' || c == '\r')
      return std::unexpected(in.error_at(start, 1, "unterminated string"));
    if (c == quote) {
      in.advance();
      return out;
    }
    // Only basic strings take escapes; in a literal string a backslash is an ordinary character.
    if (quote == '"' && c == '\\') {
      KARVEL_TRY(scan_escape(in, out));
      continue;
    }
    if (is_forbidden_control(c))
      return std::unexpected(in.error_here("control character in string"));
    out += c;
    in.advance();
  }
}

// Multi-line basic (quote '"') or literal (quote '\'') string at its opening delimiter.
[[nodiscard]] TomlResult<std::string> scan_multiline(TomlCursor& in, char quote) {
  std::size_t start = in.pos();
  in.advance(3);
  // Only one newline is dropped, either "\n" or "\r\n"; a second blank line stays in the text.
  in.eat_newline();  // a newline right after the delimiter is not part of the text
  std::string out;
  while (true) {
    if (in.at_end()) return std::unexpected(in.error_at(start, 3, "unterminated string"));
    char c = in.peek();
    if (c == quote) {
      std::size_t run = 0;
      while (in.peek(run) == quote) ++run;
      if (run < 3) {
        // One or two quotes inside the text are content, for example `a""b`.
        out.append(run, quote);
        in.advance(run);
        continue;
      }
      if (run > 5) return std::unexpected(in.error_at(in.pos() + 5, 1, "too many quotes in a row"));
      // A run of four or five quotes closes the string, and the quotes beyond three belong to the
      // text: `""""` ends it with one quote appended. Six or more are refused, with the span at
      // the sixth quote.
      out.append(run - 3, quote);
      in.advance(run);
      return out;
    }
    if (c == '\\' && quote == '"') {
      // A backslash that ends a line drops the newline and the whitespace after it.
      std::size_t ahead = 1;
      while (in.peek(ahead) == ' ' || in.peek(ahead) == '\t') ++ahead;
      char after = in.peek(ahead);
      if (after == '\n' || (after == '\r' && in.peek(ahead + 1) == '\n')) {
        in.advance(ahead);
        // Blanks and newlines in any mix are skipped until some other byte, so several blank lines
        // vanish together.
        while (true) {
          if (in.peek() == ' ' || in.peek() == '\t') {
            in.advance();
          } else if (!in.eat_newline()) {
            break;
          }
        }
        continue;
      }
      KARVEL_TRY(scan_escape(in, out));
      continue;
    }
    // "\r\n" is stored as a single "\n", so the text never holds a carriage return; a lone '\r' is
    // refused.
    if (c == '\r') {
      if (in.peek(1) != '\n')
        return std::unexpected(in.error_here("carriage return without line feed"));
      out += '\n';
      in.advance(2);
      continue;
    }
    if (c == '\n') {
      out += '\n';
      in.advance();
      continue;
    }
    if (is_forbidden_control(c))
      return std::unexpected(in.error_here("control character in string"));
    out += c;
    in.advance();
  }
}

// Digits of radix with single underscores between them.
bool digits_ok(std::string_view s, int radix) {
  // prev_digit refuses an underscore at the start, a doubled one, one at the end, and an empty
  // string. For example "1_000" passes, but "_1", "1__0" and "1_" fail.
  bool prev_digit = false;
  for (char c : s) {
    if (c == '_') {
      if (!prev_digit) return false;
      prev_digit = false;
      continue;
    }
    // hex_digit_value serves every radix; a value at or above radix refuses the digit, for example
    // '8' in octal.
    int d = hex_digit_value(c);
    if (d < 0 || d >= radix) return false;
    prev_digit = true;
  }
  return prev_digit;
}

std::string without_underscores(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (c != '_') out += c;
  return out;
}

bool is_number_char(char c) {
  // The token takes in '-' (a bare-key character), '+' and '.', so "-3.5e+2" is scanned in one
  // piece and checked afterwards.
  return is_bare_key_char(c) || c == '+' || c == '.';
}

[[nodiscard]] TomlResult<TomlValue> scan_number(TomlCursor& in) {
  std::size_t start = in.pos();
  while (is_number_char(in.peek())) in.advance();
  std::string_view token = in.text().substr(start, in.pos() - start);
  TomlSpan span{start, in.pos()};
  // An empty token means no number starts here, for example at '[' or at the end of the text.
  if (token.empty()) return std::unexpected(in.error_here("expected a value"));
  auto fail = [&](const char* what) { return std::unexpected(TomlError(what, span)); };

  bool has_sign = token[0] == '+' || token[0] == '-';
  bool negative = token[0] == '-';
  std::string_view body = token.substr(has_sign ? 1 : 0);

  if (body == "inf")
    return TomlValue::floating(negative ? -std::numeric_limits<double>::infinity()
                                        : std::numeric_limits<double>::infinity(),
                               span);
  if (body == "nan") {
    double nan = std::numeric_limits<double>::quiet_NaN();
    // For "-nan" the NaN's sign bit is set; "+nan" and "nan" stay positive.
    return TomlValue::floating(negative ? -nan : nan, span);
  }

  // A sign with nothing after it, or a sign before a non-digit, is "invalid number". Without a
  // sign it is a word such as "trueish" and gets "expected a value".
  if (body.empty() || !is_digit(body[0]))
    return fail(has_sign ? "invalid number" : "expected a value");

  if (body.size() >= 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'o' || body[1] == 'b')) {
    int radix = body[1] == 'x' ? 16 : body[1] == 'o' ? 8 : 2;
    // Prefixed integers take no sign: "-0x1" and "+0b1" are refused.
    if (has_sign || !digits_ok(body.substr(2), radix)) return fail("invalid integer");
    std::string digits = without_underscores(body.substr(2));
    std::uint64_t value = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), value, radix);
    // The digits are parsed as unsigned so that 0x8000000000000000 and above read fine and are
    // then refused as out of range for int64.
    if (r.ec != std::errc() ||
        value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return fail("integer out of range");
    return TomlValue::integer(static_cast<std::int64_t>(value), span);
  }

  std::size_t int_end = body.find_first_of(".eE");
  std::string_view int_part = body.substr(0, int_end);
  if (!digits_ok(int_part, 10)) return fail("invalid number");
  // "0", "0.5" and "0e1" pass, but "01" and "00.5" are refused.
  if (int_part.size() > 1 && int_part[0] == '0') return fail("leading zeros are not allowed");

  bool is_float = false;
  std::string_view rest =
      int_end == std::string_view::npos ? std::string_view{} : body.substr(int_end);
  if (!rest.empty() && rest[0] == '.') {
    // In rest ".5e3" frac_end is 2, so the fraction checked is substr(1, 1) = "5"; with no
    // exponent the whole tail is checked. An empty fraction, as in "1.", fails digits_ok.
    std::size_t frac_end = rest.find_first_of("eE");
    if (!digits_ok(rest.substr(1, frac_end == std::string_view::npos ? frac_end : frac_end - 1),
                   10))
      return fail("invalid float");
    rest = frac_end == std::string_view::npos ? std::string_view{} : rest.substr(frac_end);
    is_float = true;
  }
  // Anything left here begins with 'e' or 'E', because int_end and frac_end stop only at those.
  if (!rest.empty()) {
    std::string_view exp = rest.substr(1);
    if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) exp.remove_prefix(1);
    if (!digits_ok(exp, 10)) return fail("invalid float");
    is_float = true;
  }

  // from_chars accepts no leading '+', so "+1_000" becomes "1000"; a '-' is kept for it.
  std::string digits = without_underscores(has_sign && !negative ? token.substr(1) : token);
  if (!is_float) {
    std::int64_t value = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The digits were already checked, so the only failure here is overflow, for example
    // 9223372036854775808.
    if (r.ec != std::errc()) return fail("integer out of range");
    return TomlValue::integer(value, span);
  }
  double value = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (r.ec == std::errc::result_out_of_range) {
    value = std::strtod(digits.c_str(), nullptr);  // the nearest value for an underflow
    // strtod gives infinity for an overflowing value, and that case alone is refused.
    if (std::isinf(value)) return fail("float out of range");
  } else if (r.ec != std::errc()) {
    return fail("invalid float");
  }
  return TomlValue::floating(value, span);
}

// Exactly n decimal digits.
bool read_fixed(TomlCursor& in, std::size_t n, int& value) {
  // The cursor moves only after all n digits are read, so a failed read leaves the position where
  // it was.
  value = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = in.peek(i);
    if (!is_digit(c)) return false;
    value = value * 10 + (c - '0');
  }
  in.advance(n);
  return true;
}

bool is_leap(int year) {
  // A year divisible by 100 is leap only when it is also divisible by 400.
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int days_in_month(int year, int month) {
  static constexpr int k_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // month must be 1..12 here; the caller checks that before calling.
  return month == 2 && is_leap(year) ? 29 : k_days[month - 1];
}

// HH:MM:SS with an optional fraction.
[[nodiscard]] TomlResult<TomlTime> scan_time(TomlCursor& in, std::size_t start) {
  int hour = 0, minute = 0, second = 0;
  auto fail = [&](const char* what) {
    // The span starts at start, which for a full date-time is the start of the date, and covers at
    // least one byte even when nothing was consumed.
    return std::unexpected(TomlError(what, TomlSpan{start, std::max(in.pos(), start + 1)}));
  };
  if (!read_fixed(in, 2, hour) || in.peek() != ':') return fail("invalid time");
  in.advance();
  if (!read_fixed(in, 2, minute) || in.peek() != ':') return fail("invalid time");
  in.advance();
  if (!read_fixed(in, 2, second)) return fail("invalid time");
  TomlTime t;
  if (in.peek() == '.') {
    in.advance();
    if (!is_digit(in.peek())) return fail("invalid time");
    std::uint32_t nanos = 0;
    std::size_t digits = 0;
    while (is_digit(in.peek())) {
      // Only the first nine fraction digits are kept; further digits are consumed and dropped.
      if (digits < 9) {
        nanos = nanos * 10 + static_cast<std::uint32_t>(in.peek() - '0');
        ++digits;
      }
      in.advance();
    }
    t.fraction_digits = static_cast<std::uint8_t>(digits);
    // The value is scaled to nanoseconds: ".5" gives 5 with one digit, times 10 eight times,
    // 500000000.
    for (std::size_t i = digits; i < 9; ++i) nanos *= 10;
    t.nanosecond = nanos;
  }
  // The ranges are checked after the fraction so the error span covers the whole time. A second of
  // 60 is accepted.
  if (hour > 23 || minute > 59 || second > 60) return fail("invalid time");
  t.hour = static_cast<std::uint8_t>(hour);
  t.minute = static_cast<std::uint8_t>(minute);
  t.second = static_cast<std::uint8_t>(second);
  return t;
}

[[nodiscard]] TomlResult<TomlValue> scan_datetime(TomlCursor& in) {
  std::size_t start = in.pos();
  auto span = [&] { return TomlSpan{start, in.pos()}; };
  TomlDatetime dt;
  // Two digits and a ':' mean a time with no date, so it has no date and no offset.
  if (is_digit(in.peek(0)) && is_digit(in.peek(1)) && in.peek(2) == ':') {
    KARVEL_TRY_ASSIGN(dt.time, scan_time(in, start));
    return TomlValue::datetime(dt, span());
  }
  int year = 0, month = 0, day = 0;
  // scan_scalar calls this only after seeing four digits and '-', so this read and the skip of the
  // '-' cannot fail.
  read_fixed(in, 4, year);
  in.advance();  // '-'
  // The comma expression skips the second '-' only after the month has been read and the '-' has
  // been seen.
  if (!read_fixed(in, 2, month) || in.peek() != '-' || (in.advance(), !read_fixed(in, 2, day)))
    return std::unexpected(TomlError("invalid date", span()));
  // The month range is tested first, so days_in_month only ever gets 1..12.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month))
    return std::unexpected(TomlError("invalid date", span()));
  dt.date = TomlDate{static_cast<std::int32_t>(year), static_cast<std::uint8_t>(month),
                     static_cast<std::uint8_t>(day)};

  char sep = in.peek();
  // A space separates date and time only when "HH:" follows it; otherwise the date ends before the
  // space.
  bool has_time = sep == 'T' || sep == 't' ||
                  (sep == ' ' && is_digit(in.peek(1)) && is_digit(in.peek(2)) && in.peek(3) == ':');
  if (!has_time) return TomlValue::datetime(dt, span());
  in.advance();
  KARVEL_TRY_ASSIGN(dt.time, scan_time(in, start));

  char z = in.peek();
  if (z == 'Z' || z == 'z') {
    in.advance();
    dt.offset_minutes = 0;
    dt.offset_is_z = true;
  } else if (z == '+' || z == '-') {
    in.advance();
    int oh = 0, om = 0;
    if (!read_fixed(in, 2, oh) || in.peek() != ':' || (in.advance(), !read_fixed(in, 2, om)) ||
        oh > 23 || om > 59)
      return std::unexpected(TomlError("invalid time offset", span()));
    int minutes = oh * 60 + om;
    // For example "-05:30" gives -330. Without 'Z' or a sign offset_minutes stays unset, so the
    // value has no offset.
    dt.offset_minutes = static_cast<std::int16_t>(z == '-' ? -minutes : minutes);
  }
  return TomlValue::datetime(dt, span());
}

}  // namespace

TomlError TomlCursor::error_at(std::size_t from, std::size_t len, std::string message) const {
  // Both ends are clipped, so a start past the text gives an empty span at its end.
  std::size_t begin = std::min(from, m_text.size());
  std::size_t end = std::min(from + len, m_text.size());
  return TomlError(std::move(message), TomlSpan{begin, end});
}

TomlError TomlCursor::error_here(std::string message) const {
  return error_at(m_pos, 1, std::move(message));
}

TomlResult<void> scan_comment(TomlCursor& in) {
  in.advance();  // '#'
  while (!in.at_end() && in.peek() != '\n') {
    char c = in.peek();
    // The comment stops before "\n" or "\r\n" so the caller consumes the line ending; a lone '\r'
    // is refused as a control character.
    if (c == '\r' && in.peek(1) == '\n') break;
    if (is_forbidden_control(c))
      return std::unexpected(in.error_here("control character in comment"));
    in.advance();
  }
  return {};
}

TomlResult<std::string> scan_string(TomlCursor& in) {
  // The triple delimiters are tested first because the one-line scanner would read `"""` as an
  // empty string followed by a stray quote.
  if (in.starts_with("\"\"\"")) return scan_multiline(in, '"');
  if (in.starts_with("'''")) return scan_multiline(in, '\'');
  return scan_one_line(in);
}

TomlResult<std::string> scan_simple_key(TomlCursor& in) {
  char c = in.peek();
  // Quoted keys go through the one-line scanner, so a multi-line string is never a key.
  if (c == '"' || c == '\'') return scan_one_line(in);
  std::size_t start = in.pos();
  while (is_bare_key_char(in.peek())) in.advance();
  if (in.pos() == start) return std::unexpected(in.error_here("expected a key"));
  return std::string(in.text().substr(start, in.pos() - start));
}

TomlResult<TomlValue> scan_scalar(TomlCursor& in) {
  std::size_t start = in.pos();
  auto delimited = [&](std::size_t n) {
    return !is_bare_key_char(in.peek(n)) && in.peek(n) != '.';
  };
  // The word must end there: "true1" or "true.x" is not a boolean and goes on to scan_number.
  if (in.starts_with("true") && delimited(4)) {
    in.advance(4);
    return TomlValue::boolean(true, TomlSpan{start, start + 4});
  }
  if (in.starts_with("false") && delimited(5)) {
    in.advance(5);
    return TomlValue::boolean(false, TomlSpan{start, start + 5});
  }
  bool date_ahead = is_digit(in.peek(0)) && is_digit(in.peek(1)) && is_digit(in.peek(2)) &&
                    is_digit(in.peek(3)) && in.peek(4) == '-';
  bool time_ahead = is_digit(in.peek(0)) && is_digit(in.peek(1)) && in.peek(2) == ':';
  // Four digits and '-' mean a date, two digits and ':' a time; everything else goes to
  // scan_number.
  if (date_ahead || time_ahead) return scan_datetime(in);
  return scan_number(in);
}

}  // namespace karvel::base::toml_detail
