#pragma once
// JSON values written from a record's description (base/record_fields.hpp): every field
// under its name in declared order, an absent optional as null, nothing skipped.
//
// to_json_value<T> picks the form by the C++ type: std::string a string, a path a string
// (its text must be UTF-8), a Uuid its hyphenated lower-case text, a UtcTime its RFC 3339
// text, bool, unsigned integers as unsigned numbers, a JsonValue as it is, std::optional<E>
// null or E, std::vector<E> an array, a map from text to E an object in the map's own order,
// a described unit enumeration its variant name, a described tagged union by its VariantForm
// ({"kind": name, fields...} internally tagged; "Name" or {"Name": {fields}} externally), a
// described record an object (a field marked Absent::left_out is left out when absent), and
// any other type through the hook to_json_value(TypeTag<T>, const T&) found by
// argument-dependent lookup.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/bytes.hpp"
#include "base/json.hpp"
#include "base/record_fields.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"

namespace karvel::base {

template <class T>
[[nodiscard]] std::expected<JsonValue, std::string> to_json_value(const T& value);

namespace detail {

// Record fields as the members of a JSON object; an absent optional is null.
struct JsonFieldFormat {
  using Object = JsonObjectBuilder;
  static constexpr bool write_absent = true;

  template <class T>
  [[nodiscard]] static std::expected<JsonValue, std::string> to_value(const T& value) {
    return base::to_json_value(value);
  }
  static void add(JsonObjectBuilder& object, std::string_view key, JsonValue&& value) {
    object.set(std::string(key), std::move(value));
  }
};

}  // namespace detail

template <class T>
[[nodiscard]] std::expected<JsonValue, std::string> to_json_value(const T& value) {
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
  } else if constexpr (std::is_same_v<T, UtcTime>) {
    return JsonValue(format_rfc3339(value));
  } else if constexpr (std::is_same_v<T, JsonValue>) {
    return value;
  } else if constexpr (std::is_unsigned_v<T> && std::is_integral_v<T>) {
    return JsonValue(static_cast<std::uint64_t>(value));
  } else if constexpr (IsOptional<T>::value) {
    if (!value) return JsonValue(nullptr);
    return base::to_json_value(*value);
  } else if constexpr (IsList<T>::value) {
    JsonValue out = JsonValue::array();
    for (const auto& item : value) {
      auto v = base::to_json_value(item);
      if (!v) return v;
      out.push_back(std::move(*v));
    }
    return out;
  } else if constexpr (IsTextMap<T>::value) {
    JsonObjectBuilder out;
    for (const auto& [key, item] : value) {
      auto v = base::to_json_value(item);
      if (!v) return v;
      out.set(key, std::move(*v));
    }
    return std::move(out).finish();
  } else if constexpr (DescribedEnum<T>) {
    return JsonValue(std::string(variant_name(value)));
  } else if constexpr (DescribedVariant<T>) {
    constexpr VariantForm form = k_variant_form<T>;
    const std::string name(variant_name(value));
    return std::visit(
        [&](const auto& alternative) -> std::expected<JsonValue, std::string> {
          using A = std::remove_cvref_t<decltype(alternative)>;
          if constexpr (form.tagging == Tagging::internal) {
            JsonObjectBuilder tagged;
            tagged.set(std::string(form.tag), JsonValue(name));
            RecordWriter<detail::JsonFieldFormat> writer(std::move(tagged));
            A::describe(writer, alternative);
            auto object = std::move(writer).finish();
            if (!object) return std::unexpected(std::move(object).error());
            return std::move(*object).finish();
          } else if constexpr (HasFields<A>) {
            auto fields = base::to_json_value(alternative);
            if (!fields) return fields;
            JsonObjectBuilder out;
            out.set(name, std::move(*fields));
            return std::move(out).finish();
          } else {
            return JsonValue(name);
          }
        },
        value);
  } else if constexpr (DescribedRecord<T>) {
    auto object = write_record<detail::JsonFieldFormat>(value);
    if (!object) return std::unexpected(std::move(object).error());
    return std::move(*object).finish();
  } else {
    return to_json_value(TypeTag<T>{}, value);
  }
}

}  // namespace karvel::base
