#include "base/float_text.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <iterator>
#include <string_view>

namespace karvel::base {
namespace {

// Shortest round-trip decimal digits of a finite, non-zero |value|: value = 0.d1d2... * 10^point.
struct Digits {
  std::string digits;  // no leading or trailing zeros
  int point = 0;       // position of the decimal point relative to the first digit
};

Digits shortest_digits(double magnitude) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  // "d.ddde+XX" or "de-XX"
  Digits out;
  std::size_t e = text.find('e');
  for (std::size_t i = 0; i < e; ++i) {
    if (text[i] != '.') out.digits.push_back(text[i]);
  }
  int exponent = 0;
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(),
                  exponent);
  out.point = exponent + 1;
  while (out.digits.size() > 1 && out.digits.back() == '0') out.digits.pop_back();
  return out;
}

std::string non_finite(double value) {
  if (std::isnan(value)) return "NaN";
  return value < 0 ? "-inf" : "inf";
}

// Plain notation of digits with the decimal point at `point`, at least one fraction digit.
void append_plain(std::string& out, const Digits& d) {
  const int n = static_cast<int>(d.digits.size());
  if (d.point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.point), '0');
    out += d.digits;
  } else if (d.point >= n) {
    out += d.digits;
    out.append(static_cast<std::size_t>(d.point - n), '0');
    out += ".0";
  } else {
    out.append(d.digits, 0, static_cast<std::size_t>(d.point));
    out += '.';
    out.append(d.digits, static_cast<std::size_t>(d.point));
  }
}

}  // namespace

std::string format_float_json(double value) {
  if (!std::isfinite(value)) return non_finite(value);
  std::string out;
  if (std::signbit(value)) out += '-';
  const double magnitude = std::fabs(value);
  if (magnitude == 0) return out + "0.0";
  const Digits d = shortest_digits(magnitude);
  // 1e-5 <= |v| < 1e16  <=>  -4 <= point <= 16
  if (d.point >= -4 && d.point <= 16) {
    append_plain(out, d);
    return out;
  }
  out += d.digits[0];
  if (d.digits.size() > 1) {
    out += '.';
    out.append(d.digits, 1);
  }
  const int exponent = d.point - 1;
  fmt::format_to(std::back_inserter(out), "e{}{}", exponent < 0 ? '-' : '+',
                 exponent < 0 ? -exponent : exponent);
  return out;
}

std::string format_float_plain(double value) {
  if (!std::isfinite(value)) return non_finite(value);
  std::string out;
  if (std::signbit(value)) out += '-';
  const double magnitude = std::fabs(value);
  if (magnitude == 0) return out + "0.0";
  append_plain(out, shortest_digits(magnitude));
  return out;
}

}  // namespace karvel::base
