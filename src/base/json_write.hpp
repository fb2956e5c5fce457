#pragma once
// JSON text writers (compact and two-space indented) and JSON string escaping. None of
// these can fail.

#include <string>
#include <string_view>

#include "base/json.hpp"

namespace karvel::base {

// Compact JSON: no blank or line break anywhere ({"a":[1,2],"b":null}). Members in the
// value's own order; a non-finite float is written as null.
std::string write_json_compact(const JsonValue& value);

// Indented JSON: every member and element on its own line, two spaces per level, ": "
// after keys, "{}" and "[]" when empty. No line break after the last bracket.
std::string write_json_indented(const JsonValue& value);

// Appends text as a JSON string literal: '"' and '\\' escaped, \b \f \n \r \t, other bytes
// below 0x20 as \u00xx (lower case); everything else, 0x7F and non-ASCII included, as is.
void append_json_string(std::string& out, std::string_view text);

}  // namespace karvel::base
