#include "base/value_text.hpp"

#include <fmt/format.h>

#include <iterator>

#include "base/float_text.hpp"
#include "base/text_escape.hpp"
#include "base/utf8.hpp"

namespace karvel::base {
namespace {

// Code points a terminal shows as nothing, or that change how their neighbours show:
// controls, format and separator characters, combining marks (one right after the opening
// quote would sit on it), private use, and non-characters. Ranges are inclusive.
constexpr std::pair<char32_t, char32_t> k_unprintable[] = {
    {0x0000, 0x001f},    {0x007f, 0x009f}, {0x00ad, 0x00ad}, {0x0300, 0x036f}, {0x034f, 0x034f},
    {0x061c, 0x061c},    {0x180e, 0x180e}, {0x1ab0, 0x1aff}, {0x1dc0, 0x1dff}, {0x200b, 0x200f},
    {0x2028, 0x202e},    {0x2060, 0x206f}, {0x20d0, 0x20ff}, {0xe000, 0xf8ff}, {0xfdd0, 0xfdef},
    {0xfe00, 0xfe0f},    {0xfe20, 0xfe2f}, {0xfeff, 0xfeff}, {0xfff0, 0xfffb}, {0xe0000, 0xe0fff},
    {0xf0000, 0x10ffff},
};

// A linear scan over inclusive ranges, so their order does not matter. The mask test catches the
// last two code points of every plane; for example, 0x1FFFE & 0xFFFE is 0xFFFE.
bool is_unprintable(char32_t cp) {
  if ((cp & 0xfffe) == 0xfffe) return true;  // U+xFFFE and U+xFFFF of every plane
  for (const auto& [first, last] : k_unprintable)
    if (cp >= first && cp <= last) return true;
  return false;
}

}  // namespace

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  out.reserve(text.size() + 2);
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Unit unit = decode_one(text, i);
    // Each maximal invalid subpart becomes one U+FFFD, so two stray bytes give two replacement
    // characters.
    if (!unit.valid) {
      out += "\xef\xbf\xbd";  // U+FFFD
      i += unit.length;
      continue;
    }
    if (const std::string_view escape = short_escape(unit.code_point, ShortEscapes::debug);
        !escape.empty()) {
      out += escape;
    } else if (is_unprintable(unit.code_point)) {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}",
                     static_cast<std::uint32_t>(unit.code_point));
    } else {
      // Printable code points are copied from the original bytes.
      out.append(text, i, unit.length);
    }
    i += unit.length;
  }
  out += '"';
  return out;
}

std::string ValueDescription::describe() const {
  switch (kind) {
    case Kind::unit:
      return "unit value";
    case Kind::null:
      return "null";
    case Kind::bool_:
      return boolean ? "boolean `true`" : "boolean `false`";
    case Kind::unsigned_:
      return fmt::format("integer `{}`", unsigned_value);
    case Kind::signed_:
      return fmt::format("integer `{}`", signed_value);
    case Kind::float_:
      return "floating point `" + format_float_plain(float_value) + "`";
    case Kind::str:
      return "string " + debug_quote(text);
    case Kind::bytes:
      return "byte array";
    case Kind::seq:
      return "sequence";
    case Kind::map:
      return "map";
    case Kind::newtype_struct:
      return "newtype struct";
    case Kind::unit_variant:
      return "unit variant";
  }
  // Reached only for a kind outside the enumerators, and worded like unit.
  return "unit value";
}

std::string name_list(std::span<const std::string_view> names) {
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  // Three or more names are listed after "one of". The unknown-field and unknown-variant texts
  // handle an empty list before calling here.
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) out += ", ";
    fmt::format_to(std::back_inserter(out), "`{}`", names[i]);
  }
  return out;
}

std::string with_count(std::string_view description, std::size_t n) {
  // For example, n = 1 gives "sequence with 1 element", and n = 3 gives "sequence with 3
  // elements".
  return fmt::format("{} with {} element{}", description, n, n == 1 ? "" : "s");
}

std::string invalid_type_text(const ValueDescription& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found.describe(), expected);
}

std::string invalid_value_text(const ValueDescription& found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found.describe(), expected);
}

std::string invalid_length_text(std::uint64_t n, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", n, expected);
}

std::string missing_field_text(std::string_view name) {
  return fmt::format("missing field `{}`", name);
}

std::string duplicate_field_text(std::string_view name) {
  return fmt::format("duplicate field `{}`", name);
}

std::string unknown_field_text(std::string_view name, std::span<const std::string_view> fields) {
  // Having no fields at all gets its own wording instead of an empty name list.
  if (fields.empty()) return fmt::format("unknown field `{}`, there are no fields", name);
  return fmt::format("unknown field `{}`, expected {}", name, name_list(fields));
}

std::string unknown_variant_text(std::string_view name,
                                 std::span<const std::string_view> variants) {
  if (variants.empty()) return fmt::format("unknown variant `{}`, there are no variants", name);
  return fmt::format("unknown variant `{}`, expected {}", name, name_list(variants));
}

}  // namespace karvel::base
