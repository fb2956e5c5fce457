#pragma once
// JSON text writers (compact and two-space indented) and JSON string escaping. None of
// these can fail.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace karvel::base {

// Which characters of strings (and keys) are escaped.
enum class JsonEscape : std::uint8_t {
  standard,  // '"' and '\\', \b \f \n \r \t, other bytes below 0x20 as \u00xx (lower case);
             // everything else, 0x7F and non-ASCII included, as is
  terminal,  // the standard escapes, and DEL and the C1 controls (U+0080 to U+009F, the bytes
             // C2 80 to C2 9F) as \u00xx too: the same JSON value, with nothing in the text
             // that could steer a terminal it is shown on
};

// Compact JSON: no blank or line break anywhere ({"a":[1,2],"b":null}). Members in the
// value's own order; a non-finite float is written as null.
std::string write_json_compact(const JsonValue& value, JsonEscape escape = JsonEscape::standard);

// Indented JSON: every member and element on its own line, two spaces per level, ": "
// after keys, "{}" and "[]" when empty. No line break after the last bracket.
std::string write_json_indented(const JsonValue& value, JsonEscape escape = JsonEscape::standard);

// Appends text as a JSON string literal, escaped as escape says.
void append_json_string(std::string& out, std::string_view text,
                        JsonEscape escape = JsonEscape::standard);

}  // namespace karvel::base
