#pragma once
// The one JSON text reader of the project (RFC 8259), with exact error texts and positions.
//
// parse_json reads a whole text into a JsonValue. JsonReader is the cursor beneath it, for
// readers that must see the text token by token (tagged enumerations, repeated keys).
//
// Positions: lines count from 1; the column is the number of bytes of the current line
// already consumed when the error was met, so a reader looking at the first byte of a line
// reports column 1 for it ("expected value at line 1 column 1") and an empty text reports
// "EOF while parsing a value at line 1 column 0".

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace karvel::base {

// A JSON reading error: the reader's message and, when it was met in text, where.
struct JsonError {
  std::string message;
  std::size_t line = 0;  // 0 when the error carries no position
  std::size_t column = 0;

  bool has_position() const { return line != 0; }
  // "{message} at line {line} column {column}", or the bare message without a position.
  std::string to_string() const;
};

template <class T>
using JsonResult = std::expected<T, JsonError>;

// Arrays and objects may nest 127 deep; the one at level 128 (the outermost value being
// level 1) fails with "recursion limit exceeded".
inline constexpr std::size_t k_json_max_depth = 128;

// Parses one JSON text: only space, tab, line feed and carriage return may surround the
// value ("trailing characters" otherwise). Non-negative integers become number_unsigned,
// negative ones number_integer, everything else (fractions, exponents, "-0", integers
// beyond 64 bits) number_float. A repeated object key keeps its first position and takes
// the later value. Fails with the first syntax error and its position.
[[nodiscard]] JsonResult<JsonValue> parse_json(std::string_view text);

// How "invalid type" messages name a JSON value: "null", "boolean `true`", "integer `-5`",
// "floating point `2.5`" (plain, never an exponent), "string \"a\\\"b\"" (debug-quoted),
// "sequence", "map".
std::string describe_json_value(const JsonValue& value);

// The positionless error "invalid type: {describe_json_value(value)}, expected {expected}".
JsonError json_invalid_type(const JsonValue& value, std::string_view expected);

// Token-level cursor over one JSON text. Every method that fails returns the error with the
// position the reader stood at; the cursor must not be used after an error.
class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : m_text(text) {}

  // Skips space, tab, line feed and carriage return; returns the next byte, nullopt at end.
  std::optional<char> skip_whitespace();
  // Consumes one byte (the caller has peeked it).
  void advance() { ++m_pos; }
  // Bytes consumed so far.
  std::size_t offset() const { return m_pos; }

  // An error positioned after the last consumed byte.
  JsonError error_here(std::string message) const;
  // An error positioned at the next byte (after it, in column terms), or at the end.
  JsonError error_at_peek(std::string message) const;

  // Reads one whole value after optional whitespace; arrays and objects count toward the
  // nesting limit on top of the containers entered with enter_container.
  [[nodiscard]] JsonResult<JsonValue> read_value();
  // Reads a string value after optional whitespace, or fails as a typed reader does when
  // something else stands there: "invalid type: {}, expected {expected}", positioned after
  // the scalar read (or before the bracket of an array or object).
  [[nodiscard]] JsonResult<std::string> read_string_value(std::string_view expected);

  // Takes one level of nesting for an array or object about to be entered (the caller has
  // peeked its bracket and not yet consumed it); fails with "recursion limit exceeded".
  [[nodiscard]] JsonResult<void> enter_container();
  // Gives the level back once the container is closed.
  void leave_container() { --m_depth; }

  // Array walk after "[" was consumed: true when another element follows (whitespace and
  // its comma consumed), false at "]" (not consumed). first is cleared as elements go by.
  [[nodiscard]] JsonResult<bool> next_element(bool& first);
  // Object walk after "{" was consumed: the next key (decoded), or nullopt at "}" (not
  // consumed). The key's colon is left for read_colon.
  [[nodiscard]] JsonResult<std::optional<std::string>> next_key(bool& first);
  // Consumes the ':' after a key.
  [[nodiscard]] JsonResult<void> read_colon();

  // After the top-level value: only whitespace may remain ("trailing characters").
  [[nodiscard]] JsonResult<void> finish();

 private:
  std::optional<char> peek() const;
  [[nodiscard]] JsonResult<JsonValue> read_value_at_depth();
  [[nodiscard]] JsonResult<JsonValue> read_array();
  [[nodiscard]] JsonResult<JsonValue> read_object();
  [[nodiscard]] JsonResult<void> read_ident(std::string_view rest);
  // After the opening quote: reads up to and including the closing quote.
  [[nodiscard]] JsonResult<std::string> read_string_body();
  [[nodiscard]] JsonResult<void> read_escape(std::string& out);
  [[nodiscard]] JsonResult<std::uint16_t> read_hex4();
  // At the first byte of a number (a digit or '-', not consumed).
  [[nodiscard]] JsonResult<JsonValue> read_number();

  std::string_view m_text;
  std::size_t m_pos = 0;
  std::size_t m_depth = 0;
};

}  // namespace karvel::base
