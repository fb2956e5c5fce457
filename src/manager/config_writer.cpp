// The TOML writer of the configuration records, derived from their descriptions.

#include "manager/config_writer.hpp"

#include <filesystem>
#include <limits>
#include <type_traits>
#include <vector>

#include "base/bytes.hpp"
#include "base/record_fields.hpp"
#include "base/toml_write.hpp"
#include "base/utf8.hpp"

namespace karvel::manager {

namespace {

using base::TomlKind;
using base::TomlTable;
using base::TomlValue;
using Written = std::expected<TomlValue, std::string>;

// Declared ahead so that TomlFieldFormat can call it for each field, while to_toml itself uses
// that format for records.
template <class T>
[[nodiscard]] Written to_toml(const T& value);

// Record fields as the entries of a table; an absent optional is left out.
struct TomlFieldFormat {
  using Object = TomlTable;
  // An absent optional field writes no key at all, since TOML has no null.
  static constexpr bool write_absent = false;

  template <class T>
  [[nodiscard]] static Written to_value(const T& value) {
    return to_toml(value);
  }
  // Appends in call order, so the table's keys come out in describe() order.
  static void add(TomlTable& table, std::string_view key, TomlValue&& value) {
    table.append(std::string(key), std::nullopt, std::move(value));
  }
};

template <class T>
[[nodiscard]] Written to_toml(const T& value) {
  // Chooses the TOML form by static type. The branches are tested in order, so bool is caught
  // before the unsigned-integer branch, which would also match it.
  if constexpr (std::is_same_v<T, std::string>) {
    return TomlValue::string(value);
  } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
    // A path is written as its native bytes, which must be UTF-8 because TOML strings are.
    if (!base::is_utf8(base::as_bytes(value.native())))
      return std::unexpected(std::string("path contains invalid UTF-8 characters"));
    return TomlValue::string(value.native());
  } else if constexpr (std::is_same_v<T, bool>) {
    return TomlValue::boolean(value);
  } else if constexpr (std::is_same_v<T, Mode>) {
    return TomlValue::string(std::string(mode_name(value)));
  } else if constexpr (std::is_unsigned_v<T> && std::is_integral_v<T>) {
    // A TOML integer is signed 64-bit.
    if (static_cast<std::uint64_t>(value) >
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::unexpected(std::string("out-of-range value for u64 type"));
    // A value such as stagger_ms 1500 passes. A value of 2^63 or more, such as
    // 18446744073709551615, fails with the u64 range error instead of turning negative.
    return TomlValue::integer(static_cast<std::int64_t>(value));
  } else if constexpr (base::IsList<T>::value) {
    TomlValue::Array items;
    for (const auto& item : value) {
      // The first element that fails ends the whole write with its error.
      Written v = to_toml(item);
      if (!v) return v;
      items.push_back(std::move(*v));
    }
    // A non-empty list of records is an array of tables, one section per element.
    constexpr bool records = base::DescribedRecord<typename T::value_type>;
    // An empty list stays a plain array even for records, because an array of tables with no
    // elements has nothing to write.
    TomlKind kind = records && !items.empty() ? TomlKind::array_of_tables : TomlKind::array;
    return TomlValue::array(std::move(items), kind);
  } else if constexpr (base::IsTextMap<T>::value) {
    TomlTable table;
    // Entries follow the map's own iteration order: sorted for host_addresses, unspecified for
    // remote_grants.
    for (const auto& [key, item] : value) {
      Written v = to_toml(item);
      if (!v) return v;
      table.append(key, std::nullopt, std::move(*v));
    }
    return TomlValue::table(std::move(table));
  } else {
    // Any other type must be a described record, or compilation stops here.
    static_assert(base::DescribedRecord<T>, "no TOML form for this type");
    auto table = base::write_record<TomlFieldFormat>(value);
    if (!table) return std::unexpected(std::move(table).error());
    return TomlValue::table(std::move(*table));
  }
}

}  // namespace

std::expected<base::TomlTable, std::string> serialize_toml(const UnifiedConfig& config) {
  Written root = to_toml(config);
  if (!root) return std::unexpected(std::move(root).error());
  // UnifiedConfig takes the record branch, so the root here is always a table.
  return std::move(root->as_table());
}

// The table is built first, so a path or range error is returned before any text is rendered.
std::expected<std::string, std::string> render_config_toml(const UnifiedConfig& config) {
  auto root = serialize_toml(config);
  if (!root) return std::unexpected(std::move(root).error());
  return base::write_toml_document(*root);
}

}  // namespace karvel::manager
