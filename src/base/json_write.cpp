#include "base/json_write.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <vector>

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

void append_indent(std::string& out, std::size_t depth) {
  out += '\n';
  out.append(depth * 2, ' ');
}

void append_scalar(std::string& out, const JsonValue& value) {
  switch (value.type()) {
    case JsonValue::value_t::null:
      out += "null";
      break;
    case JsonValue::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      break;
    case JsonValue::value_t::number_unsigned:
      fmt::format_to(std::back_inserter(out), "{}", value.get<std::uint64_t>());
      break;
    case JsonValue::value_t::number_integer:
      fmt::format_to(std::back_inserter(out), "{}", value.get<std::int64_t>());
      break;
    case JsonValue::value_t::number_float: {
      double v = value.get<double>();
      out += std::isfinite(v) ? format_float_json(v) : "null";
      break;
    }
    case JsonValue::value_t::string:
      append_json_string(out, value.get_ref<const std::string&>());
      break;
    case JsonValue::value_t::binary: {
      // Not produced by this project's readers; written as the array of its bytes.
      out += '[';
      const auto& bin = value.get_binary();
      for (std::size_t i = 0; i < bin.size(); ++i) {
        if (i != 0) out += ',';
        fmt::format_to(std::back_inserter(out), "{}", static_cast<unsigned>(bin[i]));
      }
      out += ']';
      break;
    }
    default:
      out += "null";
      break;
  }
}

// One open array or object of the walk.
struct Frame {
  const JsonValue* container;
  std::size_t next = 0;
};

// Iterative so that no nesting depth can exhaust the stack.
std::string write_json(const JsonValue& root, bool indented) {
  std::string out;
  std::vector<Frame> stack;

  // Writes a scalar or an empty container, or opens a container and pushes it.
  auto open = [&](const JsonValue& v) {
    if (v.is_object() || v.is_array()) {
      if (v.empty()) {
        out += v.is_object() ? "{}" : "[]";
      } else {
        out += v.is_object() ? '{' : '[';
        stack.push_back({&v, 0});
      }
    } else {
      append_scalar(out, v);
    }
  };

  open(root);
  while (!stack.empty()) {
    Frame& top = stack.back();
    const JsonValue& c = *top.container;
    if (top.next == c.size()) {
      const bool is_object = c.is_object();
      stack.pop_back();
      if (indented) append_indent(out, stack.size());
      out += is_object ? '}' : ']';
      continue;
    }
    const std::size_t i = top.next++;
    if (i != 0) out += ',';
    if (indented) append_indent(out, stack.size());
    if (c.is_object()) {
      const auto& members = static_cast<const JsonValue::object_t::Container&>(
          c.get_ref<const JsonValue::object_t&>());
      const auto& member = members[i];
      append_json_string(out, member.first);
      out += indented ? ": " : ":";
      open(member.second);  // may push: `top` is not used after this
    } else {
      open(c.get_ref<const JsonValue::array_t&>()[i]);
    }
  }
  return out;
}

// Whether a code point is shown escaped in debug quoting: controls, and the format,
// separator, private-use and non-character points that print as nothing.
bool is_unprintable(std::uint32_t cp) {
  if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0)) return true;
  if (cp == 0xad || cp == 0x34f || cp == 0x61c || cp == 0x180e) return true;
  if (cp >= 0x300 && cp <= 0x36f) return true;  // combining marks
  if (cp >= 0x200b && cp <= 0x200f) return true;
  if (cp >= 0x2028 && cp <= 0x202e) return true;
  if (cp >= 0x2060 && cp <= 0x206f) return true;
  if (cp >= 0xe000 && cp <= 0xf8ff) return true;
  if (cp == 0xfeff || (cp >= 0xfff0 && cp <= 0xfffb) || cp == 0xfffe || cp == 0xffff) return true;
  if (cp >= 0xe0000 && cp <= 0xe0fff) return true;
  if (cp >= 0xf0000) return true;
  return false;
}

// Decodes one UTF-8 sequence at text[i]; returns its length, or 0 when it is not valid.
std::size_t decode_utf8(std::string_view text, std::size_t i, std::uint32_t& cp) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  std::size_t len = 0;
  std::uint32_t min = 0;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if (b0 >= 0xc2 && b0 <= 0xdf) {
    len = 2, cp = b0 & 0x1f, min = 0x80;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    len = 3, cp = b0 & 0x0f, min = 0x800;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > text.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3f);
  }
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return len;
}

}  // namespace

std::string write_json_compact(const JsonValue& value) {
  return write_json(value, false);
}

std::string write_json_indented(const JsonValue& value) {
  return write_json(value, true);
}

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char k_hex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text, run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += k_hex[c >> 4];
        out += k_hex[c & 0xf];
    }
  }
  out.append(text, run, text.size() - run);
  out += '"';
}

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

std::string quote_debug(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    std::uint32_t cp = 0;
    std::size_t len = decode_utf8(text, i, cp);
    if (len == 0) {
      out += "\xef\xbf\xbd";  // U+FFFD
      ++i;
      continue;
    }
    switch (cp) {
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\0':
        out += "\\0";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (is_unprintable(cp)) {
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", cp);
        } else {
          out.append(text, i, len);
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace karvel::base
