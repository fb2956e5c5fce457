#pragma once
// The MessagePack reader's error, the names of markers, and the errors a reader states in
// words (their texts come from base/value_text.hpp, shared with the JSON and TOML readers).

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "base/utf8.hpp"
#include "base/value_text.hpp"

namespace karvel::msgpack {

enum class DecodeErrorKind : std::uint8_t {
  MarkerRead,   // the input ended where a marker was due
  DataRead,     // the input ended inside a fixed-width part or an announced payload
  WrongMarker,  // a marker that cannot stand here (0xc1 anywhere, non-numbers for numbers)
  WrongLength,  // a container had more entries than its reader used
  BadUtf8,      // a text that is not UTF-8 where bytes are refused
  TooDeep,      // the depth budget ran out
  Message,      // everything stated in words (types, values, lengths, fields, variants)
};

class DecodeError {
 public:
  DecodeError(DecodeErrorKind kind, std::string message)
      : m_kind(kind), m_message(std::move(message)) {}

  DecodeErrorKind kind() const { return m_kind; }
  // The full text, as the client shows it after "deserialization error: ".
  const std::string& message() const { return m_message; }

  // "IO error while reading marker: failed to fill whole buffer".
  static DecodeError marker_read();
  // "IO error while reading data: failed to fill whole buffer" (a fixed-width part).
  static DecodeError data_read_short();
  // "IO error while reading data: unexpected end of file" (an announced payload).
  static DecodeError data_read_eof();
  // "wrong msgpack marker {name}".
  static DecodeError wrong_marker(std::uint8_t marker);
  // "array had incorrect length, expected {used}".
  static DecodeError wrong_length(std::uint64_t used);
  // "string found to be invalid utf8: {utf8 error}".
  static DecodeError bad_utf8(const base::Utf8Error& error);
  // "depth limit exceeded".
  static DecodeError too_deep();
  // A worded message, kept as it is.
  static DecodeError text(std::string message);

 private:
  DecodeErrorKind m_kind;
  std::string m_message;
};

template <class T>
using DecodeResult = std::expected<T, DecodeError>;

// The marker's name in messages: "FixPos(5)", "FixStr(3)", "Str8", "Reserved", "FixNeg(-1)".
std::string marker_name(std::uint8_t marker);

// "invalid type: {found}, expected {expected}".
DecodeError invalid_type(const base::ValueDescription& found, std::string_view expected);
// "invalid value: {found}, expected {expected}".
DecodeError invalid_value(const base::ValueDescription& found, std::string_view expected);
// "invalid length {n}, expected {expected}".
DecodeError invalid_length_error(std::uint64_t n, std::string_view expected);
// "missing field `{name}`".
DecodeError missing_field(std::string_view name);
// "duplicate field `{name}`".
DecodeError duplicate_field(std::string_view name);
// "unknown field `{name}`, expected {list}" or "..., there are no fields".
DecodeError unknown_field_error(std::string_view name, std::span<const std::string_view> fields);
// "unknown variant `{name}`, expected {list}" or "..., there are no variants".
DecodeError unknown_variant_error(std::string_view name,
                                  std::span<const std::string_view> variants);

}  // namespace karvel::msgpack
