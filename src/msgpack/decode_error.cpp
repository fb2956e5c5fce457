#include "msgpack/decode_error.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

namespace karvel::msgpack {

DecodeError DecodeError::marker_read() {
  return {DecodeErrorKind::MarkerRead,
          "IO error while reading marker: failed to fill whole buffer"};
}

DecodeError DecodeError::data_read_short() {
  return {DecodeErrorKind::DataRead, "IO error while reading data: failed to fill whole buffer"};
}

DecodeError DecodeError::data_read_eof() {
  return {DecodeErrorKind::DataRead, "IO error while reading data: unexpected end of file"};
}

DecodeError DecodeError::wrong_marker(std::uint8_t marker) {
  return {DecodeErrorKind::WrongMarker, "wrong msgpack marker " + marker_name(marker)};
}

DecodeError DecodeError::wrong_length(std::uint64_t used) {
  return {DecodeErrorKind::WrongLength,
          fmt::format("array had incorrect length, expected {}", used)};
}

DecodeError DecodeError::bad_utf8(const base::Utf8Error& error) {
  return {DecodeErrorKind::BadUtf8, "string found to be invalid utf8: " + error.message()};
}

DecodeError DecodeError::too_deep() {
  return {DecodeErrorKind::TooDeep, "depth limit exceeded"};
}

DecodeError DecodeError::text(std::string message) {
  return {DecodeErrorKind::Message, std::move(message)};
}

std::string marker_name(std::uint8_t m) {
  if (m <= 0x7f) return fmt::format("FixPos({})", m);
  if (m <= 0x8f) return fmt::format("FixMap({})", m & 0x0f);
  if (m <= 0x9f) return fmt::format("FixArray({})", m & 0x0f);
  if (m <= 0xbf) return fmt::format("FixStr({})", m & 0x1f);
  if (m >= 0xe0) return fmt::format("FixNeg({})", static_cast<std::int8_t>(m));
  static constexpr std::string_view k_names[] = {
      "Null",     "Reserved", "False", "True",  "Bin8",    "Bin16",   "Bin32",   "Ext8",
      "Ext16",    "Ext32",    "F32",   "F64",   "U8",      "U16",     "U32",     "U64",
      "I8",       "I16",      "I32",   "I64",   "FixExt1", "FixExt2", "FixExt4", "FixExt8",
      "FixExt16", "Str8",     "Str16", "Str32", "Array16", "Array32", "Map16",   "Map32"};
  return std::string(k_names[m - 0xc0]);
}

std::string format_float(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // Shortest round-trip digits in scientific form, then laid out without an exponent.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  auto e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits += c;
  int exponent = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  long point = static_cast<long>(exponent) + 1;  // digits before the decimal point
  auto n = static_cast<long>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<std::size_t>(point - n), '0');
    out += ".0";
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

namespace {

// Decodes one code point of valid UTF-8 at i and advances i.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  int len = b < 0x80 ? 1 : b < 0xe0 ? 2 : b < 0xf0 ? 3 : 4;
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1f) : len == 3 ? (b & 0x0f) : (b & 0x07);
  for (int k = 1; k < len && i + k < s.size(); ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
  i += static_cast<std::size_t>(len);
  return cp;
}

// Control, format and separator characters that would not show on a terminal.
bool unprintable(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || cp == 0xad || (cp >= 0x200b && cp <= 0x200f) ||
         (cp >= 0x2028 && cp <= 0x202e) || (cp >= 0x2060 && cp <= 0x206f) || cp == 0xfeff ||
         (cp >= 0xfff9 && cp <= 0xfffb) || (cp >= 0xd800 && cp <= 0xdfff) ||
         (cp & 0xfffe) == 0xfffe;
}

}  // namespace

std::string escape_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t start = i;
    char32_t cp = next_code_point(text, i);
    switch (cp) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (unprintable(cp))
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        else
          out.append(text.substr(start, std::min(i, text.size()) - start));
    }
  }
  return out;
}

std::string Unexpected::describe() const {
  switch (kind) {
    case Kind::Unit:
      return "unit value";
    case Kind::Bool:
      return boolean ? "boolean `true`" : "boolean `false`";
    case Kind::Unsigned:
      return fmt::format("integer `{}`", unsigned_value);
    case Kind::Signed:
      return fmt::format("integer `{}`", signed_value);
    case Kind::Float:
      return "floating point `" + format_float(float_value) + "`";
    case Kind::Str:
      return "string \"" + escape_text(text) + "\"";
    case Kind::Bytes:
      return "byte array";
    case Kind::Seq:
      return "sequence";
    case Kind::Map:
      return "map";
    case Kind::NewtypeStruct:
      return "newtype struct";
    case Kind::UnitVariant:
      return "unit variant";
  }
  return "unit value";
}

std::string name_list(std::span<const std::string_view> names) {
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

std::string with_count(std::string_view description, std::size_t n) {
  return fmt::format("{} with {} element{}", description, n, n == 1 ? "" : "s");
}

DecodeError invalid_type(const Unexpected& found, std::string_view expected) {
  return DecodeError::text(
      fmt::format("invalid type: {}, expected {}", found.describe(), expected));
}

DecodeError invalid_value(const Unexpected& found, std::string_view expected) {
  return DecodeError::text(
      fmt::format("invalid value: {}, expected {}", found.describe(), expected));
}

DecodeError invalid_length_error(std::uint64_t n, std::string_view expected) {
  return DecodeError::text(fmt::format("invalid length {}, expected {}", n, expected));
}

DecodeError missing_field(std::string_view name) {
  return DecodeError::text(fmt::format("missing field `{}`", name));
}

DecodeError duplicate_field(std::string_view name) {
  return DecodeError::text(fmt::format("duplicate field `{}`", name));
}

DecodeError unknown_field_error(std::string_view name, std::span<const std::string_view> fields) {
  if (fields.empty())
    return DecodeError::text(fmt::format("unknown field `{}`, there are no fields", name));
  return DecodeError::text(fmt::format("unknown field `{}`, expected {}", name, name_list(fields)));
}

DecodeError unknown_variant_error(std::string_view name,
                                  std::span<const std::string_view> variants) {
  if (variants.empty())
    return DecodeError::text(fmt::format("unknown variant `{}`, there are no variants", name));
  return DecodeError::text(
      fmt::format("unknown variant `{}`, expected {}", name, name_list(variants)));
}

}  // namespace karvel::msgpack
