#pragma once
// The MessagePack reader's error, the names of markers, and the shared builders of every
// message a reader states in words, so that all readers word them alike.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "base/utf8.hpp"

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

// A value found where it does not fit, as messages describe it.
struct Unexpected {
  enum class Kind : std::uint8_t {
    Unit,
    Bool,
    Unsigned,
    Signed,
    Float,
    Str,
    Bytes,
    Seq,
    Map,
    NewtypeStruct,
    UnitVariant,
  };
  Kind kind = Kind::Unit;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double float_value = 0;
  std::string_view text;  // Str only; valid UTF-8, borrowed

  static Unexpected unit() { return {}; }
  static Unexpected boolean_value(bool b) {
    Unexpected u;
    u.kind = Kind::Bool;
    u.boolean = b;
    return u;
  }
  static Unexpected unsigned_int(std::uint64_t v) {
    Unexpected u;
    u.kind = Kind::Unsigned;
    u.unsigned_value = v;
    return u;
  }
  static Unexpected signed_int(std::int64_t v) {
    Unexpected u;
    u.kind = Kind::Signed;
    u.signed_value = v;
    return u;
  }
  static Unexpected floating(double v) {
    Unexpected u;
    u.kind = Kind::Float;
    u.float_value = v;
    return u;
  }
  static Unexpected str(std::string_view t) {
    Unexpected u;
    u.kind = Kind::Str;
    u.text = t;
    return u;
  }
  static Unexpected bytes() {
    Unexpected u;
    u.kind = Kind::Bytes;
    return u;
  }
  static Unexpected seq() {
    Unexpected u;
    u.kind = Kind::Seq;
    return u;
  }
  static Unexpected map() {
    Unexpected u;
    u.kind = Kind::Map;
    return u;
  }
  static Unexpected newtype_struct() {
    Unexpected u;
    u.kind = Kind::NewtypeStruct;
    return u;
  }
  static Unexpected unit_variant() {
    Unexpected u;
    u.kind = Kind::UnitVariant;
    return u;
  }

  // "unit value", "boolean `true`", "integer `-5`", "floating point `1.5`",
  // "string \"a\\tb\"", "byte array", "sequence", "map", "newtype struct", "unit variant".
  std::string describe() const;
};

// Shortest decimal that reads back to v, never in exponent form, ".0" added when it has no
// decimal point; "NaN", "inf", "-inf" for the others.
std::string format_float(double v);

// The text between double quotes with \\, \", \t, \r, \n, \0 and \u{..} escapes.
std::string escape_text(std::string_view text);

// "a", "a or b", "one of a, b, c" with each name in backticks.
std::string name_list(std::span<const std::string_view> names);

// "{description} with {n} elements" ("with 1 element").
std::string with_count(std::string_view description, std::size_t n);

// "invalid type: {found}, expected {expected}".
DecodeError invalid_type(const Unexpected& found, std::string_view expected);
// "invalid value: {found}, expected {expected}".
DecodeError invalid_value(const Unexpected& found, std::string_view expected);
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
