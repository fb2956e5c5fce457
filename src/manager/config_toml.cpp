// The TOML readers of the configuration records, derived from their descriptions.

#include <fmt/format.h>

#include "base/json_fields.hpp"
#include "base/toml_fields.hpp"
#include "base/try.hpp"
#include "manager/config_records.hpp"

namespace karvel::manager {

using base::TomlError;
using base::TomlResult;
using base::TomlValue;

// The enum's value is the position of its name, so the enumerators and k_mode_names must stay in
// the same order.
std::string_view mode_name(Mode mode) {
  return k_mode_names[static_cast<std::size_t>(mode)];
}

std::string default_preference() {
  return "native-first";
}

TomlError unknown_variant_error(std::string_view text, std::span<const std::string_view> names) {
  return TomlError(base::toml_unknown_variant_message(text, names));
}

// The whole text is compared with each name, so "Parallel" or " parallel" falls through to the
// error listing all three names.
TomlResult<Mode> mode_visit_str(std::string_view text) {
  for (std::size_t i = 0; i < k_mode_names.size(); ++i)
    if (k_mode_names[i] == text) return static_cast<Mode>(i);
  return std::unexpected(unknown_variant_error(text, k_mode_names));
}

// The generic variant reader accepts the bare name or the one-entry table form and returns the
// name's position, which maps straight onto the enumerator.
TomlResult<Mode> mode_from_toml_item(TomlValue&& value) {
  KARVEL_TRY_ASSIGN(std::size_t index,
                    base::toml_variant_from_item(std::move(value), k_mode_names));
  return static_cast<Mode>(index);
}

// The record readers find this through the TypeTag argument, so Credential's mode field is read by
// mode_from_toml_item.
TomlResult<Mode> from_toml_item(base::TypeTag<Mode>, TomlValue&& value) {
  return mode_from_toml_item(std::move(value));
}

// Each record reader walks the fields listed in describe(), so the key names, required keys and
// defaults all follow that list.
TomlResult<Credential> Credential::from_toml_item(TomlValue&& value) {
  return base::read_toml_record<Credential>(std::move(value));
}

TomlResult<CommandProvider> CommandProvider::from_toml_item(TomlValue&& value) {
  return base::read_toml_record<CommandProvider>(std::move(value));
}

TomlResult<HostAddress> HostAddress::from_toml_item(TomlValue&& value) {
  return base::read_toml_record<HostAddress>(std::move(value));
}

// Positions follow describe() order: socket_path is 0 and host_addresses is 14.
std::optional<std::size_t> AgentSettings::field_from_name(std::string_view name) {
  return base::record_field_index<AgentSettings>(name);
}

TomlResult<AgentSettings> AgentSettings::from_toml_item(TomlValue&& value) {
  return base::read_toml_record<AgentSettings>(std::move(value));
}

TomlResult<UnifiedConfig> UnifiedConfig::from_toml_item(TomlValue&& value) {
  return base::read_toml_record<UnifiedConfig>(std::move(value));
}

// Parses the text as a whole document and hands its root table to from_toml_item.
TomlResult<UnifiedConfig> UnifiedConfig::from_toml_str(std::string_view text) {
  return base::read_toml_document(text, UnifiedConfig::from_toml_item);
}

// Writes through the same field lists as the readers. A client_fragment path that is not UTF-8 is
// the only failure.
std::expected<base::JsonValue, std::string> serialize_json(const UnifiedConfig& config) {
  return base::to_json_value(config);
}

// These list and map readers reuse the generic readers, which read each element as its own record
// type.
TomlResult<std::vector<Credential>> credential_list_from_toml_item(TomlValue&& value) {
  return base::toml_read<std::vector<Credential>>(std::move(value));
}

TomlResult<std::vector<CommandProvider>> command_provider_list_from_toml_item(TomlValue&& value) {
  return base::toml_read<std::vector<CommandProvider>>(std::move(value));
}

TomlResult<HostAddresses> host_address_map_from_toml_item(TomlValue&& value) {
  return base::toml_read<HostAddresses>(std::move(value));
}

TomlResult<RemoteGrants> remote_grants_from_toml_item(TomlValue&& value) {
  return base::toml_read<RemoteGrants>(std::move(value));
}

}  // namespace karvel::manager
