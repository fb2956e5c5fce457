#pragma once
// The one check of a configuration before karvel-agent serves it: at start-up, when the
// manager is made, and for every configuration the management socket applies.

#include <expected>
#include <string>

#include "manager/compiled_config.hpp"
#include "manager/config_records.hpp"

namespace karvel::manager {

// The compiled form of config when it may be served, else the fixed message of the first
// failing check ("Unknown provider preference", ...). Touches the file system only to
// resolve native_agent and socket_path.
[[nodiscard]] std::expected<CompiledConfig, std::string> validate_unified_config(
    UnifiedConfig config);

}  // namespace karvel::manager
