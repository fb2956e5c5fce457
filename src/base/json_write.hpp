#pragma once
// JSON text writers (compact and two-space indented), JSON string escaping, the shortest
// round-trip forms of a double, and the debug quoting of texts used in error messages.
// None of these can fail.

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

// The JSON number text of a double: the fewest significant digits that read back to the
// same value; plain with at least one fraction digit when 1e-5 <= |v| < 1e16 ("1.0",
// "0.00012", "-0.0" for negative zero), otherwise exponent form ("1e+16", "2.5e-7").
// Non-finite values give "NaN", "inf" or "-inf" (the writers put null instead).
std::string format_float_json(double value);

// The shortest round-trip digits of a double in plain notation, never in exponent form,
// with ".0" appended when there is no point ("1.5", "3.0", "0.0000001",
// "100000000000000000000.0"); "NaN", "inf", "-inf" for non-finite values.
std::string format_float_plain(double value);

// Text between double quotes with debug escapes: '\\' and '"' backslashed; \t \r \n \0;
// other control and unprintable characters as \u{hex}; everything else unchanged.
// A byte that is not part of valid UTF-8 is shown as U+FFFD.
std::string quote_debug(std::string_view text);

}  // namespace karvel::base
