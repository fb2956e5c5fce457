#pragma once
// Printing a new TOML document from a value tree (base/toml.hpp), in one fixed layout:
//
//   - every table is a section of its own; the header of a table is printed when the table
//     has a plain entry (one whose value is neither a table nor an array of tables) or is
//     empty, so a table of sub-tables alone has no header of its own; the root has none;
//   - every element of an array of tables is a "[[path]]" section;
//   - sections come depth first, each table's plain entries before its sub-sections, and
//     every printed header but the first follows one empty line;
//   - an array of up to one element stays on its key's line ("[]", "[\"x\"]"); a longer one
//     puts each element on its own line, indented by four spaces and followed by a comma,
//     and "]" on a line of its own.
//
// Keys of ASCII letters, digits, "-" and "_" are bare, others are quoted. Texts without a
// backslash, quote or control character are plain basic strings; others are basic strings
// with escapes. Nothing here fails; the caller builds only values that TOML can hold.

#include <string>
#include <string_view>

#include "base/text_escape.hpp"
#include "base/toml.hpp"

namespace karvel::base {

// A key as written in TOML: bare when it is not empty and holds only A-Z, a-z, 0-9, "-"
// and "_"; otherwise a basic string.
std::string toml_key_text(std::string_view key);

// A basic string: '"', '\\' and control characters (U+0000..U+001F, U+007F) escaped
// (\b \t \n \f \r, else \uXXXX), everything else as it is.
// With ShortEscapes::quotes only '"' and '\\' are backslashed and every control is \uXXXX.
std::string toml_string_text(std::string_view text, ShortEscapes set = ShortEscapes::data);

// The document text of root (a table) in the layout above; every line ends with "\n".
std::string write_toml_document(const TomlTable& root);

}  // namespace karvel::base
