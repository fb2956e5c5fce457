#pragma once
// The small JSON value helpers that the management socket and the record readers are
// written with: an error's display text, the invalid-type error of a value, and string
// values from owned or borrowed texts. None of them fails.

#include <string>
#include <string_view>
#include <utility>

#include "base/json.hpp"
#include "base/json_parse.hpp"

namespace karvel::base {

// The error's text: the message alone for an error met in a parsed value, "{message} at
// line {line} column {column}" for one met while parsing text.
inline std::string json_error_text(JsonError error) {
  if (!error.has_position()) return std::move(error.message);
  return error.to_string();
}

// "invalid type: {description of value}, expected {expected}", without position; the
// descriptions are those of describe_json_value.
inline JsonError json_invalid_type_error(JsonValue value, std::string_view expected) {
  return json_invalid_type(value, expected);
}

// A JSON string holding text, taken over.
inline JsonValue string_to_json_value(std::string text) {
  return JsonValue(std::move(text));
}

// A JSON string holding a copy of text.
inline JsonValue str_to_json_value(std::string_view text) {
  return JsonValue(std::string(text));
}

}  // namespace karvel::base
