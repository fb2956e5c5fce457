#pragma once
// The configuration file written back whole from a UnifiedConfig.

#include <expected>
#include <string>

#include "base/toml.hpp"
#include "manager/config_records.hpp"

namespace karvel::manager {

// The document tree of config: each record a table of its fields in declared order,
// absent optional values left out, lists of records as arrays of tables (an empty one as
// an empty array), remote_grants in the map's own order and host_addresses by name.
// Errors: "out-of-range value for u64 type" for a 64-bit number above 9223372036854775807,
// "path contains invalid UTF-8 characters".
[[nodiscard]] std::expected<base::TomlTable, std::string> serialize_toml(
    const UnifiedConfig& config);

// The complete text of the configuration file for config, in the layout of
// base::write_toml_document ([agent], its credential, command, grant and host sections,
// then [ssh_agent] and its sections). Reading it back gives config. Errors as
// serialize_toml.
[[nodiscard]] std::expected<std::string, std::string> render_config_toml(
    const UnifiedConfig& config);

}  // namespace karvel::manager
