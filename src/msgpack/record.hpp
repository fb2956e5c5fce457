#pragma once
// The engines that read records, enumeration variants, lists and maps from MessagePack;
// described.hpp drives them from a record's description.
//
// A record is read by its layout: the field names in declared order, whether each may be
// absent, whether unknown keys are refused. read_record_fields() accepts
//   - a map keyed by field name (text or bytes) or position (unsigned integer); keys that
//     name no field are skipped, or refused when the layout says so; a field given twice
//     fails ("duplicate field `x`"), the first required field not given fails ("missing
//     field `x`");
//   - an array in declared order: too few elements fail with "invalid length {c}, expected
//     {description} with {N} elements", too many with "array had incorrect length,
//     expected {N}";
//   - a byte string, read like the array form with each byte handed to the field reader as
//     an unsigned integer (Reader::feed_element), without the surplus check;
//   - nothing else ("invalid type: ..., expected {description}").

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "msgpack/reader.hpp"

namespace karvel::msgpack {

enum class Presence : std::uint8_t {
  required,  // missing from the map fails; the array form must hold it
  optional,  // may be missing from the map (stays absent); the array form must hold it (nil)
  trailing,  // may be missing from the map, and the array form may end before it
};

// How a record is named in messages: "struct SignPayload", "struct variant
// DecisionSource::Device".
struct RecordName {
  std::string_view kind = "struct";  // or "struct variant"
  std::string_view owner;            // the enumeration of a variant, else empty
  std::string_view name;
  std::string text() const;
};

struct RecordLayout {
  RecordName name;
  std::span<const std::string_view> names;  // at most 64
  std::span<const Presence> presence;
  // Keys that name no field fail: a name with unknown_field_error, a position of N or more
  // with "invalid value: integer `{}`, expected field index 0 <= i < N", a text that is not
  // UTF-8 with BadUtf8.
  bool refuse_unknown_keys = false;
};
using FieldCallback = DecodeResult<void> (*)(void* ctx, std::size_t index, Reader& r);

// Reads one record's fields by the rules above, calling read_field(ctx, index, r) once per
// field found, with the reader positioned at (or fed with) the field's value.
[[nodiscard]] DecodeResult<void> read_record_fields(Reader& r, const RecordLayout& layout,
                                                    FieldCallback read_field, void* ctx);

// A list: an array of values, or a byte string whose bytes are handed to read_element one
// by one as unsigned integers; anything else fails with expectation "a sequence". reserve
// receives the announced count first.
[[nodiscard]] DecodeResult<void> read_sequence(
    Reader& r, void (*reserve)(void* ctx, std::uint64_t n),
    DecodeResult<void> (*read_element)(void* ctx, Reader& r), void* ctx);

// A map with text keys; read_entry reads each value after its key. Anything else fails with
// expectation "a map".
[[nodiscard]] DecodeResult<void> read_text_map(
    Reader& r, DecodeResult<void> (*read_entry)(void* ctx, std::string key, Reader& r), void* ctx);

// An externally tagged enumeration: a unit variant is its bare name or index (or a one-entry
// map from it to nil); a struct variant is a one-entry map from its name or index to its
// fields, which read_variant(ctx, index, r) reads; read_variant is also called, with nothing
// to read, for a unit variant. A map of another entry count fails with "array had incorrect
// length, expected {count}"; a struct variant named bare with "invalid type: unit variant,
// expected struct variant"; a unit variant's map value other than nil with WrongMarker.
[[nodiscard]] DecodeResult<void> read_externally_tagged(Reader& r, std::string_view enum_name,
                                                        std::span<const std::string_view> names,
                                                        std::span<const bool> unit,
                                                        FieldCallback read_variant, void* ctx);

// The entry count of a map whose marker was taken (reads the 2 or 4 count bytes).
[[nodiscard]] DecodeResult<std::uint32_t> read_map_count(Reader& r, std::uint8_t marker);
inline bool is_map_marker(std::uint8_t m) {
  return (m >= 0x80 && m <= 0x8f) || m == 0xde || m == 0xdf;
}

// A variant named by text or bytes (exactly), or by index as an unsigned integer. Errors:
// unknown_variant_error, "invalid value: integer `{}`, expected variant index 0 <= i < N",
// invalid type "variant identifier".
[[nodiscard]] DecodeResult<std::size_t> read_variant_identifier(
    Reader& r, std::span<const std::string_view> names);

// A field named by text or bytes, or by position, refusing every other key: unknown names
// fail with unknown_field_error, positions with "... expected field index 0 <= i < N",
// texts that are not UTF-8 with BadUtf8; expectation "field identifier".
[[nodiscard]] DecodeResult<std::size_t> read_field_identifier(
    Reader& r, std::span<const std::string_view> names);

// A unit-only enumeration: the variant identifier alone, or a one-entry map from it to nil.
// A byte of a byte string read as a sequence fails with "invalid type: integer `{}`,
// expected enum {enum_name}".
[[nodiscard]] DecodeResult<std::size_t> read_unit_variant(Reader& r, std::string_view enum_name,
                                                          std::span<const std::string_view> names);

// nil is absent; any other value is handed back and read by Inner. A byte of a byte string
// read as a sequence fails with "invalid type: integer `{}`, expected option".
template <auto Inner>
[[nodiscard]] auto read_optional(Reader& r) -> DecodeResult<
    std::optional<typename std::invoke_result_t<decltype(Inner), Reader&>::value_type>> {
  using T = typename std::invoke_result_t<decltype(Inner), Reader&>::value_type;
  if (auto e = r.take_element())
    return std::unexpected(invalid_type(base::ValueDescription::unsigned_int(*e), "option"));
  auto marker = r.take_marker();
  if (!marker) return std::unexpected(std::move(marker).error());
  if (*marker == 0xc0) return std::optional<T>{};
  r.hold_marker(*marker);
  auto value = Inner(r);
  if (!value) return std::unexpected(std::move(value).error());
  return std::optional<T>(std::move(*value));
}

}  // namespace karvel::msgpack
