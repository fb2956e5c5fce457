#pragma once
// How values are shown inside error texts, written once for every reader of the system
// (MessagePack, JSON, TOML, SSH agent configuration): the debug quote of a text, the plain
// form of a float, the description of a value found where it does not fit, and the
// "invalid type" family built from them.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/float_text.hpp"  // format_float_plain, used for floats here

namespace karvel::base {

// The text between double quotes with debug escapes: '\\' and '"' backslashed; \t \r \n \0;
// every other control, format, separator, combining, private-use and non-character code
// point as \u{hex} (lower case); everything else unchanged. A byte that is not part of
// valid UTF-8 is shown as U+FFFD.
std::string debug_quote(std::string_view text);

// A value found where it does not fit, as error texts describe it.
struct ValueDescription {
  enum class Kind : std::uint8_t {
    unit,            // "unit value"
    null,            // "null" (JSON)
    bool_,           // "boolean `true`"
    unsigned_,       // "integer `5`"
    signed_,         // "integer `-5`"
    float_,          // "floating point `1.5`"
    str,             // "string \"a\""
    bytes,           // "byte array"
    seq,             // "sequence"
    map,             // "map"
    newtype_struct,  // "newtype struct"
    unit_variant,    // "unit variant"
  };
  Kind kind = Kind::unit;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double float_value = 0;
  std::string_view text;  // str only, borrowed

  static ValueDescription unit() { return {}; }
  static ValueDescription null() { return of(Kind::null); }
  static ValueDescription boolean_value(bool b) {
    auto d = of(Kind::bool_);
    d.boolean = b;
    return d;
  }
  static ValueDescription unsigned_int(std::uint64_t v) {
    auto d = of(Kind::unsigned_);
    d.unsigned_value = v;
    return d;
  }
  static ValueDescription signed_int(std::int64_t v) {
    auto d = of(Kind::signed_);
    d.signed_value = v;
    return d;
  }
  static ValueDescription floating(double v) {
    auto d = of(Kind::float_);
    d.float_value = v;
    return d;
  }
  static ValueDescription str(std::string_view t) {
    auto d = of(Kind::str);
    d.text = t;
    return d;
  }
  static ValueDescription bytes() { return of(Kind::bytes); }
  static ValueDescription seq() { return of(Kind::seq); }
  static ValueDescription map() { return of(Kind::map); }
  static ValueDescription newtype_struct() { return of(Kind::newtype_struct); }
  static ValueDescription unit_variant() { return of(Kind::unit_variant); }

  // The words of the comment beside each kind; a text is debug-quoted, a float plain.
  std::string describe() const;

 private:
  static ValueDescription of(Kind k) {
    ValueDescription d;
    d.kind = k;
    return d;
  }
};

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string name_list(std::span<const std::string_view> names);

// "{description} with {n} elements" ("with 1 element").
std::string with_count(std::string_view description, std::size_t n);

// "invalid type: {found}, expected {expected}".
std::string invalid_type_text(const ValueDescription& found, std::string_view expected);
// "invalid value: {found}, expected {expected}".
std::string invalid_value_text(const ValueDescription& found, std::string_view expected);
// "invalid length {n}, expected {expected}".
std::string invalid_length_text(std::uint64_t n, std::string_view expected);
// "missing field `{name}`".
std::string missing_field_text(std::string_view name);
// "duplicate field `{name}`".
std::string duplicate_field_text(std::string_view name);
// "unknown field `{name}`, expected {name_list}" or "..., there are no fields".
std::string unknown_field_text(std::string_view name, std::span<const std::string_view> fields);
// "unknown variant `{name}`, expected {name_list}" or "..., there are no variants".
std::string unknown_variant_text(std::string_view name, std::span<const std::string_view> variants);

}  // namespace karvel::base
