#pragma once
// Reading records, enumeration variants and optional values from MessagePack.
//
// A record reader is a table: for each field in declared order its name, its reader and
// whether it may be absent. read_record() accepts
//   - a map keyed by field name (text or bytes) or position (unsigned integer); keys that
//     name no field are skipped, or refused when the table says so; a field given twice
//     fails ("duplicate field `x`"), the first required field not given fails ("missing
//     field `x`");
//   - an array in declared order: too few elements fail with "invalid length {c}, expected
//     {description} with {N} elements", too many with "array had incorrect length,
//     expected {N}";
//   - a byte string, read like the array form with each byte handed to the field reader as
//     an unsigned integer (MsgpackReader::feed_element), without the surplus check;
//   - nothing else ("invalid type: ..., expected {description}").
//
// Example:
//   constexpr RecordSpec<SignPayload, 3> k_sign_payload{"struct SignPayload", {{
//       {"data", set_member<&SignPayload::data, read_msgpack_string>},
//       {"payload_type", set_member<&SignPayload::payload_type, read_msgpack_string>},
//       {"display_hash", set_member<&SignPayload::display_hash, read_msgpack_string>}}}};
//   DecodeResult<SignPayload> p = read_record(r, k_sign_payload);

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

#include "msgpack/reader.hpp"

namespace karvel::msgpack {

enum class Presence : std::uint8_t {
  Required,  // missing from the map fails; the array form must hold it
  Optional,  // may be missing from the map (stays absent); the array form must hold it (nil)
  Trailing,  // may be missing from the map, and the array form may end before it
};

template <class T>
struct Field {
  std::string_view name;
  DecodeResult<void> (*read)(MsgpackReader&, T&) = nullptr;
  Presence presence = Presence::Required;
};

template <class T, std::size_t N>
struct RecordSpec {
  static_assert(N > 0 && N <= 64);
  std::string_view description;  // "struct SignPayload", "struct variant DecisionSource::Device"
  std::array<Field<T>, N> fields;
  // Keys that name no field fail: a name with unknown_field_error, a position of N or more
  // with "invalid value: integer `{}`, expected field index 0 <= i < N", a text that is not
  // UTF-8 with BadUtf8.
  bool refuse_unknown_keys = false;
};

// The type-erased form that read_record hands to the engine.
struct RecordLayout {
  std::string_view description;
  std::span<const std::string_view> names;
  std::span<const Presence> presence;
  bool refuse_unknown_keys = false;
};
using FieldCallback = DecodeResult<void> (*)(void* ctx, std::size_t index, MsgpackReader& r);

// Reads one record's fields by the rules above, calling read_field(ctx, index, r) once per
// field found, with the reader positioned at (or fed with) the field's value.
DecodeResult<void> read_record_fields(MsgpackReader& r, const RecordLayout& layout,
                                      FieldCallback read_field, void* ctx);

// The glue between a field table and a type-erased engine such as read_record_fields: the
// fields' names and Flag members (their presence, say) collected in declared order, and a
// callback that hands a value to the reader of the field at an index, filling one T
// (default-constructed). run(names, flags, callback, ctx) runs the engine, which calls
// callback(ctx, index, value) once per field found.
template <class Reader>
struct FieldReaderInput;
template <class Record, class Input>
struct FieldReaderInput<DecodeResult<void> (*)(Input, Record&)> {
  using type = Input;
};

template <class T, auto Flag, class FieldType, std::size_t N, class Run>
DecodeResult<T> read_with_field_table(const std::array<FieldType, N>& fields, Run run) {
  using FlagType = std::remove_cvref_t<decltype(std::declval<const FieldType&>().*Flag)>;
  using Input = typename FieldReaderInput<decltype(FieldType::read)>::type;
  std::array<std::string_view, N> names;
  std::array<FlagType, N> flags;
  for (std::size_t i = 0; i < N; ++i) {
    names[i] = fields[i].name;
    flags[i] = fields[i].*Flag;
  }
  struct Ctx {
    const std::array<FieldType, N>* fields;
    T* out;
  };
  T out{};
  Ctx ctx{&fields, &out};
  auto callback = [](void* c, std::size_t i, Input value) -> DecodeResult<void> {
    auto* x = static_cast<Ctx*>(c);
    return (*x->fields)[i].read(value, *x->out);
  };
  auto read = run(std::span<const std::string_view>(names), std::span<const FlagType>(flags),
                  callback, static_cast<void*>(&ctx));
  if (!read) return std::unexpected(std::move(read).error());
  return out;
}

// Reads one record of type T (default-constructed, then filled) with the table table.
template <class T, std::size_t N>
DecodeResult<T> read_record(MsgpackReader& r, const RecordSpec<T, N>& table) {
  return read_with_field_table<T, &Field<T>::presence>(
      table.fields, [&](std::span<const std::string_view> names, std::span<const Presence> presence,
                        FieldCallback read_field, void* ctx) {
        return read_record_fields(
            r, {table.description, names, presence, table.refuse_unknown_keys}, read_field, ctx);
      });
}

template <class M>
struct MemberOf;
template <class C, class V>
struct MemberOf<V C::*> {
  using Record = C;
  using Value = V;
};

// A field reader that stores Reader(r) into rec.*Member.
template <auto Member, auto Reader>
DecodeResult<void> set_member(MsgpackReader& r, typename MemberOf<decltype(Member)>::Record& rec) {
  auto value = Reader(r);
  if (!value) return std::unexpected(std::move(value).error());
  rec.*Member = std::move(*value);
  return {};
}

// The entry count of a map whose marker was taken (reads the 2 or 4 count bytes).
DecodeResult<std::uint32_t> read_map_count(MsgpackReader& r, std::uint8_t marker);
inline bool is_map_marker(std::uint8_t m) {
  return (m >= 0x80 && m <= 0x8f) || m == 0xde || m == 0xdf;
}

// A variant named by text or bytes (exactly), or by index as an unsigned integer. Errors:
// unknown_variant_error, "invalid value: integer `{}`, expected variant index 0 <= i < N",
// invalid type "variant identifier".
DecodeResult<std::size_t> read_variant_identifier(MsgpackReader& r,
                                                  std::span<const std::string_view> names);

// A field named by text or bytes, or by position, refusing every other key: unknown names
// fail with unknown_field_error, positions with "... expected field index 0 <= i < N",
// texts that are not UTF-8 with BadUtf8; expectation "field identifier".
DecodeResult<std::size_t> read_field_identifier(MsgpackReader& r,
                                                std::span<const std::string_view> names);

// A unit-only enumeration: the variant identifier alone, or a one-entry map from it to nil.
// description is "enum Decision" (the error for a byte of a byte string read as a sequence).
DecodeResult<std::size_t> read_unit_variant(MsgpackReader& r, std::string_view description,
                                            std::span<const std::string_view> names);

// The same, giving the enumeration value E whose underlying value is the variant index.
template <class E, std::size_t N>
DecodeResult<E> read_unit_enum(MsgpackReader& r, std::string_view description,
                               const std::array<std::string_view, N>& names) {
  auto index = read_unit_variant(r, description, names);
  if (!index) return std::unexpected(std::move(index).error());
  return static_cast<E>(*index);
}

// nil is absent; any other value is handed back and read by Inner. A byte of a byte string
// read as a sequence fails with "invalid type: integer `{}`, expected option".
template <auto Inner>
auto read_optional(MsgpackReader& r) -> DecodeResult<
    std::optional<typename std::invoke_result_t<decltype(Inner), MsgpackReader&>::value_type>> {
  using T = typename std::invoke_result_t<decltype(Inner), MsgpackReader&>::value_type;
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
