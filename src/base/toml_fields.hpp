#pragma once
// TOML readers derived from a record's description (base/record_fields.hpp).
//
// toml_read<T> picks the value reader of toml_record.hpp by the C++ type of the field:
// std::string "a string", std::filesystem::path "path string", bool, std::uint16_t "u16",
// std::uint32_t "u32", std::uint64_t "u64", std::vector<E> "a sequence" of E, a map from
// text to E (a table whose entries are E), a type with a static from_toml_item, and any
// other type through the hook from_toml_item(TypeTag<T>, TomlValue&&) found by argument-
// dependent lookup (enumerations use it).

#include <cstdint>
#include <filesystem>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/record_fields.hpp"
#include "base/toml_record.hpp"

namespace karvel::base {

// Reads a value of type T (see the file comment); the reader's error otherwise.
template <class T>
[[nodiscard]] TomlResult<T> toml_read(TomlValue&& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    return string_from_toml_item(std::move(value));
  } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
    return path_from_toml_item(std::move(value));
  } else if constexpr (std::is_same_v<T, bool>) {
    return bool_from_toml_item(std::move(value));
  } else if constexpr (std::is_same_v<T, std::uint16_t>) {
    return port_from_toml_item(std::move(value));
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    return u32_from_toml_item(std::move(value));
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return u64_from_toml_item(std::move(value));
  } else if constexpr (IsList<T>::value) {
    return list_from_toml_item(std::move(value), toml_read<typename T::value_type>);
  } else if constexpr (IsTextMap<T>::value) {
    T out;
    auto visited = toml_visit_map(std::move(value),
                                  [&out](std::string key, TomlValue&& v) -> TomlResult<void> {
                                    auto item = toml_read<typename T::mapped_type>(std::move(v));
                                    if (!item) return std::unexpected(std::move(item).error());
                                    out.insert_or_assign(std::move(key), std::move(*item));
                                    return {};
                                  });
    if (!visited) return std::unexpected(std::move(visited).error());
    return out;
  } else if constexpr (requires { T::from_toml_item(std::move(value)); }) {
    return T::from_toml_item(std::move(value));
  } else {
    return from_toml_item(TypeTag<T>{}, std::move(value));
  }
}

// Hands a record's fields to a TomlRecord, each with the reader of its type.
class TomlRecordBinder {
 public:
  explicit TomlRecordBinder(TomlRecord& record) : m_record(record) {}

  template <class T>
  void required(std::string_view key, T& slot) {
    m_record.required(key, slot, &toml_read<T>);
  }
  template <class T, class D>
  void defaulted(std::string_view key, T& slot, D fallback) {
    m_record.with_default(key, slot, &toml_read<T>, T(std::move(fallback)));
  }
  template <class T>
  void optional(std::string_view key, std::optional<T>& slot,
                InSequence in_sequence = InSequence::optional) {
    m_record.optional(key, slot, &toml_read<T>);
    if (in_sequence == InSequence::required) m_record.required_in_sequence();
  }

 private:
  TomlRecord& m_record;
};

// Reads record T from a table, inline table or positional array by the record reading
// rules of TomlRecord, with the fields its description lists.
template <DescribedRecord T>
[[nodiscard]] TomlResult<T> read_toml_record(TomlValue&& value) {
  T out{};
  TomlRecord record{std::string(T::record_name)};
  TomlRecordBinder binder(record);
  T::describe(binder, out);
  auto read = record.read(std::move(value));
  if (!read) return std::unexpected(std::move(read).error());
  return out;
}

}  // namespace karvel::base
