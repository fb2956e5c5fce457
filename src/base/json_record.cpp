// Record and value readers over the JSON value model, with their fixed error texts.

#include "base/json_record.hpp"

#include <fmt/format.h>

#include <limits>

#include "base/value_text.hpp"

namespace karvel::base {

namespace {

// Accepts an unsigned value, or a signed one that is not negative, as long as it fits T. For
// example, 70000 read as u16 gives "invalid value: integer `70000`, expected u16", and -1 gives
// the same form with `-1`. A float or any other type gives "invalid type".
template <class T>
[[nodiscard]] JsonResult<T> unsigned_from_json_value(const JsonValue& value,
                                                     std::string_view expected) {
  if (value.is_number_unsigned()) {
    std::uint64_t n = value.get<std::uint64_t>();
    if (n > std::numeric_limits<T>::max())
      return std::unexpected(json_invalid_value(fmt::format("integer `{}`", n), expected));
    return static_cast<T>(n);
  }
  if (value.is_number_integer()) {
    // Only negative numbers are held signed; a non-negative one built by code reads as such.
    std::int64_t n = value.get<std::int64_t>();
    if (n < 0 || static_cast<std::uint64_t>(n) > std::numeric_limits<T>::max())
      return std::unexpected(json_invalid_value(fmt::format("integer `{}`", n), expected));
    return static_cast<T>(n);
  }
  return std::unexpected(json_invalid_type_error(value, expected));
}

}  // namespace

JsonError json_invalid_value(std::string_view found, std::string_view expected) {
  return JsonError{fmt::format("invalid value: {}, expected {}", found, expected)};
}

JsonError json_missing_field(std::string_view key) {
  return JsonError{fmt::format("missing field `{}`", key)};
}

JsonError json_invalid_length(std::size_t count, std::string_view expected) {
  return JsonError{fmt::format("invalid length {}, expected {}", count, expected)};
}

// Takes the value by value so that its string can be moved out and not copied.
JsonResult<std::string> string_from_json_value(JsonValue value) {
  if (!value.is_string())
    return std::unexpected(json_invalid_type_error(std::move(value), "a string"));
  return std::move(value.get_ref<std::string&>());
}

JsonResult<std::filesystem::path> path_from_json_value(JsonValue value) {
  if (!value.is_string())
    return std::unexpected(json_invalid_type_error(std::move(value), "path string"));
  return std::filesystem::path(std::move(value.get_ref<std::string&>()));
}

JsonResult<bool> bool_from_json_value(JsonValue value) {
  if (!value.is_boolean())
    return std::unexpected(json_invalid_type_error(std::move(value), "a boolean"));
  return value.get<bool>();
}

JsonResult<std::uint16_t> u16_from_json_value(JsonValue value) {
  return unsigned_from_json_value<std::uint16_t>(value, "u16");
}

JsonResult<std::uint32_t> u32_from_json_value(JsonValue value) {
  return unsigned_from_json_value<std::uint32_t>(value, "u32");
}

JsonResult<std::uint64_t> u64_from_json_value(JsonValue value) {
  return unsigned_from_json_value<std::uint64_t>(value, "u64");
}

// Accepts either "Name" or {"Name": null} and returns Name's index in names; with repeated names,
// the first one wins. In the map form the name is checked before the member's value, so an unknown
// name is reported first. An empty map, or a map with two or more keys, gives "invalid value:
// map".
JsonResult<std::size_t> unit_variant_from_json_value(const JsonValue& value,
                                                     std::span<const std::string_view> names) {
  auto by_name = [&](const std::string& name) -> JsonResult<std::size_t> {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return i;
    }
    return std::unexpected(JsonError{unknown_variant_text(name, names)});
  };
  if (value.is_string()) return by_name(value.get_ref<const std::string&>());
  if (value.is_object()) {
    if (value.size() != 1)
      return std::unexpected(json_invalid_value("map", "map with a single key"));
    const auto member = value.begin();
    auto index = by_name(member.key());
    if (!index) return index;
    if (!member->is_null()) return std::unexpected(json_invalid_type_error(*member, "unit"));
    return index;
  }
  return std::unexpected(json_invalid_type_error(value, "string or map"));
}

// Fields keep the order in which they are added; that order fixes their positions when a record is
// read from an array.
void JsonRecord::add(std::string_view key, bool required, bool required_in_sequence,
                     std::function<JsonResult<void>(JsonValue&&)> read,
                     std::function<void()> set_default) {
  m_fields.push_back(
      Field{key, required, required_in_sequence, std::move(read), std::move(set_default)});
}

// An object is read by key, an array by position, and anything else is a type error that names the
// struct.
JsonResult<void> JsonRecord::read(JsonValue value) {
  if (value.is_object()) return read_object(value.get_ref<JsonValue::object_t&>());
  if (value.is_array()) return read_array(value.get_ref<JsonValue::array_t&>());
  return std::unexpected(
      json_invalid_type_error(std::move(value), fmt::format("struct {}", m_name)));
}

// A member whose key matches no field is skipped, unless m_refuse_unknown is set. A reader's
// failure returns at once, and fields read before it keep their values. Unfilled fields are then
// handled in declaration order: the first required one gives "missing field", and the others get
// their defaults.
JsonResult<void> JsonRecord::read_object(JsonValue::object_t& members) {
  std::vector<bool> filled(m_fields.size(), false);
  for (auto& [name, member] : members) {
    std::size_t i = 0;
    while (i < m_fields.size() && m_fields[i].key != name) ++i;
    if (i == m_fields.size()) {
      if (m_refuse_unknown) return std::unexpected(JsonError{unknown_field_text(name, keys())});
      continue;
    }
    if (auto r = m_fields[i].read(std::move(member)); !r) return r;
    filled[i] = true;
  }
  for (std::size_t i = 0; i < m_fields.size(); ++i) {
    if (filled[i]) continue;
    if (m_fields[i].required) return std::unexpected(json_missing_field(m_fields[i].key));
    m_fields[i].set_default();
  }
  return {};
}

std::vector<std::string_view> JsonRecord::keys() const {
  std::vector<std::string_view> out;
  for (const auto& field : m_fields) out.push_back(field.key);
  return out;
}

// Element i goes to field i. If the array is short, the first absent field that is required, or
// required in a sequence, fails with the count so far. For example, with 3 fields and 1 element,
// this gives "invalid length 1, expected struct X with 3 elements". Extra elements fail only after
// every field has been read.
JsonResult<void> JsonRecord::read_array(JsonValue::array_t& elements) {
  const std::size_t count = m_fields.size();
  for (std::size_t i = 0; i < count; ++i) {
    Field& field = m_fields[i];
    if (i < elements.size()) {
      if (auto r = field.read(std::move(elements[i])); !r) return r;
      continue;
    }
    if (field.required || field.required_in_sequence)
      return std::unexpected(
          json_invalid_length(i, fmt::format("struct {} with {} elements", m_name, count)));
    field.set_default();
  }
  if (elements.size() > count)
    return std::unexpected(json_invalid_length(elements.size(), "fewer elements in array"));
  return {};
}

}  // namespace karvel::base
