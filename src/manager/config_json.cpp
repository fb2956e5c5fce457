// The JSON readers of the configuration records, derived from their descriptions.

#include <fmt/format.h>

#include "base/json_record.hpp"
#include "base/toml_record.hpp"
#include "manager/config_records.hpp"

namespace karvel::manager {

using base::JsonError;
using base::JsonResult;
using base::JsonValue;

// Each name is compared in turn, and a match sets the Mode to that position, so the enumerators
// must follow the order of k_mode_names.
JsonResult<Mode> mode_from_json_variant(std::string_view name, const JsonValue* value) {
  std::optional<Mode> mode;
  for (std::size_t i = 0; i < k_mode_names.size(); ++i)
    if (k_mode_names[i] == name) mode = static_cast<Mode>(i);
  if (!mode)
    return std::unexpected(JsonError{base::toml_unknown_variant_message(name, k_mode_names)});
  // A null pointer (the bare-string form) and a JSON null both count as the unit value. Anything
  // else, such as {"parallel":{}}, is refused even though TOML accepts an empty table there.
  if (value && !value->is_null())
    return std::unexpected(base::json_invalid_type_error(*value, "unit"));
  return *mode;
}

JsonResult<Mode> mode_from_json_object(JsonValue::object_t object) {
  // Both {} and objects of two or more members are refused before any name is looked at.
  if (object.size() != 1)
    return std::unexpected(base::json_invalid_value("map", "map with a single key"));
  const auto& [name, value] = *object.begin();
  return mode_from_json_variant(name, &value);
}

JsonResult<Mode> mode_from_json_value(JsonValue value) {
  // A bare string names the variant with no value, as in "staggered".
  if (value.is_string()) return mode_from_json_variant(value.get_ref<const std::string&>());
  if (value.is_object())
    return mode_from_json_object(std::move(value.get_ref<JsonValue::object_t&>()));
  return std::unexpected(base::json_invalid_type_error(std::move(value), "string or map"));
}

JsonResult<UnifiedConfig> UnifiedConfig::from_json_value(JsonValue value) {
  return base::read_json_record<UnifiedConfig>(std::move(value));
}

JsonResult<PhoneDestination> PhoneDestination::from_json_value(JsonValue value) {
  return base::read_json_record<PhoneDestination>(std::move(value));
}

// Remote grants and host addresses go through the generic map readers rather than a record reader.
JsonResult<RemoteGrants> remote_grants_from_json_value(JsonValue value) {
  return base::json_read<RemoteGrants>(std::move(value));
}

JsonResult<HostAddresses> host_addresses_from_json_value(JsonValue value) {
  return base::json_read<HostAddresses>(std::move(value));
}

}  // namespace karvel::manager
