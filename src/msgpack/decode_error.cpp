/*
 * Builds DecodeError values. Read, marker, length, UTF-8 and depth failures each get their own
 * kind and a fixed text. Worded failures (type, value, length, missing, duplicate and unknown
 * fields or variants) all get kind Message, with texts from the shared base helpers. marker_name
 * supplies the marker's name for wrong_marker.
 */
#include "msgpack/decode_error.hpp"

#include <fmt/format.h>

namespace karvel::msgpack {

DecodeError DecodeError::marker_read() {
  return {DecodeErrorKind::MarkerRead,
          "IO error while reading marker: failed to fill whole buffer"};
}

// Used when a fixed-width part is cut short; data_read_eof below covers an announced payload cut
// short. The two have different texts but the same kind.
DecodeError DecodeError::data_read_short() {
  return {DecodeErrorKind::DataRead, "IO error while reading data: failed to fill whole buffer"};
}

DecodeError DecodeError::data_read_eof() {
  return {DecodeErrorKind::DataRead, "IO error while reading data: unexpected end of file"};
}

DecodeError DecodeError::wrong_marker(std::uint8_t marker) {
  // Example: marker 0xc1 gives "wrong msgpack marker Reserved".
  return {DecodeErrorKind::WrongMarker, "wrong msgpack marker " + marker_name(marker)};
}

DecodeError DecodeError::wrong_length(std::uint64_t used) {
  return {DecodeErrorKind::WrongLength,
          fmt::format("array had incorrect length, expected {}", used)};
}

DecodeError DecodeError::bad_utf8(const base::Utf8Error& error) {
  return {DecodeErrorKind::BadUtf8, "string found to be invalid utf8: " + error.message()};
}

DecodeError DecodeError::too_deep() {
  return {DecodeErrorKind::TooDeep, "depth limit exceeded"};
}

DecodeError DecodeError::text(std::string message) {
  return {DecodeErrorKind::Message, std::move(message)};
}

std::string marker_name(std::uint8_t m) {
  // The fix ranges carry a value inside the marker itself, shown in parentheses. 0x05 gives
  // FixPos(5), 0x93 gives FixArray(3) from the low 4 bits, and 0xa3 gives FixStr(3) from the low 5
  // bits.
  if (m <= 0x7f) return fmt::format("FixPos({})", m);
  if (m <= 0x8f) return fmt::format("FixMap({})", m & 0x0f);
  if (m <= 0x9f) return fmt::format("FixArray({})", m & 0x0f);
  if (m <= 0xbf) return fmt::format("FixStr({})", m & 0x1f);
  // The byte is read as a signed 8-bit value, so 0xff gives FixNeg(-1).
  if (m >= 0xe0) return fmt::format("FixNeg({})", static_cast<std::int8_t>(m));
  static constexpr std::string_view k_names[] = {
      "Null",     "Reserved", "False", "True",  "Bin8",    "Bin16",   "Bin32",   "Ext8",
      "Ext16",    "Ext32",    "F32",   "F64",   "U8",      "U16",     "U32",     "U64",
      "I8",       "I16",      "I32",   "I64",   "FixExt1", "FixExt2", "FixExt4", "FixExt8",
      "FixExt16", "Str8",     "Str16", "Str32", "Array16", "Array32", "Map16",   "Map32"};
  // The earlier returns leave only 0xc0 to 0xdf here, which index the 32 names by m - 0xc0. For
  // example, 0xcc is index 12, "U8".
  return std::string(k_names[m - 0xc0]);
}

// Each worded helper wraps a base text in kind Message, so callers can tell these errors apart
// only by their message.
DecodeError invalid_type(const base::ValueDescription& found, std::string_view expected) {
  return DecodeError::text(base::invalid_type_text(found, expected));
}

DecodeError invalid_value(const base::ValueDescription& found, std::string_view expected) {
  return DecodeError::text(base::invalid_value_text(found, expected));
}

DecodeError invalid_length_error(std::uint64_t n, std::string_view expected) {
  return DecodeError::text(base::invalid_length_text(n, expected));
}

DecodeError missing_field(std::string_view name) {
  return DecodeError::text(base::missing_field_text(name));
}

DecodeError duplicate_field(std::string_view name) {
  return DecodeError::text(base::duplicate_field_text(name));
}

DecodeError unknown_field_error(std::string_view name, std::span<const std::string_view> fields) {
  return DecodeError::text(base::unknown_field_text(name, fields));
}

DecodeError unknown_variant_error(std::string_view name,
                                  std::span<const std::string_view> variants) {
  return DecodeError::text(base::unknown_variant_text(name, variants));
}

}  // namespace karvel::msgpack
