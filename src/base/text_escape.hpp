#pragma once
// The short escapes (a backslash and one character) shared by every quoting of text: JSON
// strings, TOML basic strings and the debug quote of error texts. Each quoting writes the
// characters that have no short escape here in its own longer form.

#include <cstdint>
#include <string_view>

namespace karvel::base {

// Which short escapes a quoting has besides \" \\ \t \n \r.
enum class ShortEscapes : std::uint8_t {
  data,   // \b and \f as well: JSON strings and TOML basic strings
  debug,  // \0 as well: the debug quote
};

// The short escape of c in set, or an empty view when c has none there.
constexpr std::string_view short_escape(char32_t c, ShortEscapes set) {
  const bool data = set == ShortEscapes::data;
  switch (c) {
    case U'"':
      return "\\\"";
    case U'\\':
      return "\\\\";
    case U'\t':
      return "\\t";
    case U'\n':
      return "\\n";
    case U'\r':
      return "\\r";
    case U'\b':
      return data ? "\\b" : "";
    case U'\f':
      return data ? "\\f" : "";
    case U'\0':
      return data ? "" : "\\0";
    default:
      return {};
  }
}

}  // namespace karvel::base
