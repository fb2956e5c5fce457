#pragma once
// The short escapes (a backslash and one character) shared by every quoting of text: JSON
// strings, TOML basic strings and the debug quote of error texts. Each quoting writes the
// characters that have no short escape here in its own longer form.

#include <cstdint>
#include <string_view>

namespace karvel::base {

// Which short escapes a quoting has besides \" and \\.
enum class ShortEscapes : std::uint8_t {
  quotes,  // none: keys shown in TOML error texts
  data,    // \t \n \r \b \f: JSON strings and TOML basic strings
  debug,   // \t \n \r \0: the debug quote
};

// The short escape of c in set, or an empty view when c has none there.
constexpr std::string_view short_escape(char32_t c, ShortEscapes set) {
  if (c == U'"') return "\\\"";
  if (c == U'\\') return "\\\\";
  if (set == ShortEscapes::quotes) return {};
  const bool data = set == ShortEscapes::data;
  switch (c) {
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
