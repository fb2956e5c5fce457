#pragma once
// JSON readers derived from a record's description (base/record_fields.hpp).
//
// A record is read from a JSON object (members matched to field keys whole and
// case-sensitively, unknown members skipped unread, the first failing member ends the
// reading, then absent required fields are named in declared order; a record that refuses
// unknown fields fails on the first member that names none) or from a JSON array
// holding the field values in declared order (trailing fields that are not required may be
// left off). The errors carry no position: the value was parsed before it was read.
//
// json_read<T> picks the reader by the C++ type of the field: std::string "a string",
// std::filesystem::path "path string", bool "a boolean", std::uint16_t / std::uint32_t /
// std::uint64_t "u16" / "u32" / "u64", std::optional<E> null or E, std::vector<E> "a
// sequence" of E, a map from text to E "a map" of E, a JsonValue as it is, a described
// unit enumeration its variant name (or a one-member object from it to null), a described
// record "struct {name}", and any other type through the hook
// from_json_value(TypeTag<T>, JsonValue&&) found by argument-dependent lookup.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/json_helpers.hpp"
#include "base/json_parse.hpp"
#include "base/record_fields.hpp"

namespace karvel::base {

// ---- error texts (all without position) --------------------------------------------------

// "invalid value: {found}, expected {expected}".
JsonError json_invalid_value(std::string_view found, std::string_view expected);
// "missing field `{key}`".
JsonError json_missing_field(std::string_view key);
// "invalid length {count}, expected {expected}".
JsonError json_invalid_length(std::size_t count, std::string_view expected);

// ---- value readers -----------------------------------------------------------------------
// Each takes the value by value and converts nothing between JSON kinds.

// A string; otherwise invalid type expecting "a string".
[[nodiscard]] JsonResult<std::string> string_from_json_value(JsonValue value);
// A string taken as a path; otherwise invalid type expecting "path string".
[[nodiscard]] JsonResult<std::filesystem::path> path_from_json_value(JsonValue value);
// true or false; otherwise invalid type expecting "a boolean".
[[nodiscard]] JsonResult<bool> bool_from_json_value(JsonValue value);
// A non-negative integer up to the width's maximum. An integer out of range (negative or
// too large) gives "invalid value: integer `{n}`, expected u16"; a floating-point number,
// even a whole one, and every other kind give invalid type expecting "u16".
[[nodiscard]] JsonResult<std::uint16_t> u16_from_json_value(JsonValue value);
// As u16_from_json_value, for 0..4294967295 and "u32".
[[nodiscard]] JsonResult<std::uint32_t> u32_from_json_value(JsonValue value);
// As u16_from_json_value, for 0..18446744073709551615 and "u64".
[[nodiscard]] JsonResult<std::uint64_t> u64_from_json_value(JsonValue value);
// The index of a unit variant named by a string, or by a one-member object whose value is
// null. Errors: unknown variant, "invalid value: map, expected map with a single key",
// invalid type "unit" for the member's value, invalid type "string or map".
[[nodiscard]] JsonResult<std::size_t> unit_variant_from_json_value(
    const JsonValue& value, std::span<const std::string_view> names);

template <class T>
[[nodiscard]] JsonResult<T> json_read(JsonValue value);

// ---- records -----------------------------------------------------------------------------

// The field list of one record and its reading; the visitor that a record's describe()
// fills. Slots are bound by reference; keys must outlive the JsonRecord.
class JsonRecord {
 public:
  // name as it appears in "struct {name}" and "struct {name} with {n} elements".
  explicit JsonRecord(std::string_view name, bool refuse_unknown_fields = false)
      : m_name(name), m_refuse_unknown(refuse_unknown_fields) {}

  template <class T>
  void required(std::string_view key, T& slot) {
    add(key, true, false,
        [&slot](JsonValue&& v) { return assign(slot, json_read<T>(std::move(v))); }, {});
  }
  template <class T, class D>
  void defaulted(std::string_view key, T& slot, D fallback) {
    add(
        key, false, false,
        [&slot](JsonValue&& v) { return assign(slot, json_read<T>(std::move(v))); },
        [&slot, fallback = T(std::move(fallback))]() { slot = fallback; });
  }
  template <class T>
  void optional(std::string_view key, std::optional<T>& slot,
                InSequence in_sequence = InSequence::optional, Absent = Absent::written) {
    add(
        key, false, in_sequence == InSequence::required,
        [&slot](JsonValue&& v) -> JsonResult<void> {
          if (v.is_null()) {
            slot.reset();
            return {};
          }
          return assign(slot, json_read<T>(std::move(v)));
        },
        [&slot]() { slot.reset(); });
  }

  // Reads the record from an object or an array; any other kind gives "invalid type: {},
  // expected struct {name}". The first error is returned as it is.
  [[nodiscard]] JsonResult<void> read(JsonValue value);

 private:
  using Field = RecordReaderField<JsonValue, JsonResult<void>>;

  template <class S, class V>
  [[nodiscard]] static JsonResult<void> assign(S& slot, JsonResult<V> value) {
    if (!value) return std::unexpected(std::move(value).error());
    slot = std::move(*value);
    return {};
  }

  void add(std::string_view key, bool required, bool required_in_sequence,
           std::function<JsonResult<void>(JsonValue&&)> read, std::function<void()> set_default);
  [[nodiscard]] JsonResult<void> read_object(JsonValue::object_t& members);
  std::vector<std::string_view> keys() const;
  [[nodiscard]] JsonResult<void> read_array(JsonValue::array_t& elements);

  std::string_view m_name;
  bool m_refuse_unknown = false;
  std::vector<Field> m_fields;
};

// Reads record T in either form with the fields its description lists.
template <DescribedRecord T>
[[nodiscard]] JsonResult<T> read_json_record(JsonValue value) {
  T out{};
  JsonRecord record(T::record_name, refuses_unknown_fields<T>);
  T::describe(record, out);
  auto r = record.read(std::move(value));
  if (!r) return std::unexpected(std::move(r).error());
  return out;
}

template <class T>
JsonResult<T> json_read(JsonValue value) {
  if constexpr (std::is_same_v<T, std::string>) {
    return string_from_json_value(std::move(value));
  } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
    return path_from_json_value(std::move(value));
  } else if constexpr (std::is_same_v<T, bool>) {
    return bool_from_json_value(std::move(value));
  } else if constexpr (std::is_same_v<T, std::uint16_t>) {
    return u16_from_json_value(std::move(value));
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    return u32_from_json_value(std::move(value));
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return u64_from_json_value(std::move(value));
  } else if constexpr (IsList<T>::value) {
    if (!value.is_array())
      return std::unexpected(json_invalid_type_error(std::move(value), "a sequence"));
    T out;
    out.reserve(value.size());
    for (JsonValue& element : value.get_ref<JsonValue::array_t&>()) {
      auto item = json_read<typename T::value_type>(std::move(element));
      if (!item) return std::unexpected(std::move(item).error());
      out.push_back(std::move(*item));
    }
    return out;
  } else if constexpr (IsTextMap<T>::value) {
    if (!value.is_object())
      return std::unexpected(json_invalid_type_error(std::move(value), "a map"));
    T out;
    for (auto& [key, member] : value.get_ref<JsonValue::object_t&>()) {
      auto item = json_read<typename T::mapped_type>(std::move(member));
      if (!item) return std::unexpected(std::move(item).error());
      out.insert_or_assign(key, std::move(*item));
    }
    return out;
  } else if constexpr (std::is_same_v<T, JsonValue>) {
    return value;
  } else if constexpr (DescribedEnum<T>) {
    auto index = unit_variant_from_json_value(value, k_unit_variants<T>.variants);
    if (!index) return std::unexpected(std::move(index).error());
    return static_cast<T>(*index);
  } else if constexpr (DescribedRecord<T>) {
    return read_json_record<T>(std::move(value));
  } else {
    return from_json_value(TypeTag<T>{}, std::move(value));
  }
}

}  // namespace karvel::base
