#pragma once
// JSON values written from a record's description (base/record_fields.hpp): every field
// under its name in declared order, an absent optional as null, nothing skipped.
//
// to_json_value<T> picks the form by the C++ type: std::string a string, a path a string
// (its text must be UTF-8), a Uuid its hyphenated lower-case text, bool, unsigned integers as
// unsigned numbers, std::optional<E> null or E, std::vector<E> an array, a map from text to E an
// object in the map's own order, a described record an object, and any other type through the hook
// to_json_value(TypeTag<T>, const T&) found by argument-dependent lookup.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "base/bytes.hpp"
#include "base/json.hpp"
#include "base/record_fields.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"

namespace karvel::base {

template <class T>
std::expected<JsonValue, std::string> to_json_value(const T& value);

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class E>
struct IsOptional<std::optional<E>> : std::true_type {};

template <class T>
struct IsJsonList : std::false_type {};
template <class E, class A>
struct IsJsonList<std::vector<E, A>> : std::true_type {};

template <class T>
struct IsJsonMap : std::false_type {};
template <class E, class C, class A>
struct IsJsonMap<std::map<std::string, E, C, A>> : std::true_type {};
template <class E, class H, class Q, class A>
struct IsJsonMap<std::unordered_map<std::string, E, H, Q, A>> : std::true_type {};

// Writes each field of a record into an object; the first failure is kept.
class JsonRecordWriter {
 public:
  template <class T>
  void required(std::string_view key, const T& value) {
    put(key, value);
  }
  template <class T, class D>
  void defaulted(std::string_view key, const T& value, const D&) {
    put(key, value);
  }
  template <class T>
  void optional(std::string_view key, const std::optional<T>& value,
                InSequence = InSequence::optional) {
    put(key, value);
  }

  std::expected<JsonValue, std::string> finish() && {
    if (m_error) return std::unexpected(std::move(*m_error));
    return std::move(m_object);
  }

 private:
  template <class T>
  void put(std::string_view key, const T& value) {
    if (m_error) return;
    auto v = to_json_value(value);
    if (!v) {
      m_error = std::move(v).error();
      return;
    }
    m_object[std::string(key)] = std::move(*v);
  }

  JsonValue m_object = JsonValue::object();
  std::optional<std::string> m_error;
};

}  // namespace detail

template <class T>
std::expected<JsonValue, std::string> to_json_value(const T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    return JsonValue(value);
  } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
    if (!is_utf8(as_bytes(value.native())))
      return std::unexpected(std::string("path contains invalid UTF-8 characters"));
    return JsonValue(value.native());
  } else if constexpr (std::is_same_v<T, bool>) {
    return JsonValue(value);
  } else if constexpr (std::is_same_v<T, Uuid>) {
    return JsonValue(value.to_string());
  } else if constexpr (std::is_unsigned_v<T> && std::is_integral_v<T>) {
    return JsonValue(static_cast<std::uint64_t>(value));
  } else if constexpr (detail::IsOptional<T>::value) {
    if (!value) return JsonValue(nullptr);
    return to_json_value(*value);
  } else if constexpr (detail::IsJsonList<T>::value) {
    JsonValue out = JsonValue::array();
    for (const auto& item : value) {
      auto v = to_json_value(item);
      if (!v) return v;
      out.push_back(std::move(*v));
    }
    return out;
  } else if constexpr (detail::IsJsonMap<T>::value) {
    JsonValue out = JsonValue::object();
    for (const auto& [key, item] : value) {
      auto v = to_json_value(item);
      if (!v) return v;
      out[key] = std::move(*v);
    }
    return out;
  } else if constexpr (DescribedRecord<T>) {
    detail::JsonRecordWriter writer;
    T::describe(writer, value);
    return std::move(writer).finish();
  } else {
    return to_json_value(TypeTag<T>{}, value);
  }
}

}  // namespace karvel::base
