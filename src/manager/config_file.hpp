#pragma once
// Loading karvel-agent's configuration file at start-up.

#include <expected>
#include <filesystem>
#include <string>

#include "manager/config_records.hpp"

namespace karvel::manager {

// The largest configuration file accepted, in bytes.
inline constexpr std::size_t k_max_config_bytes = 65536;

// Opens path (links followed), requires a regular file owned by the effective user that
// group and others cannot write, reads at most 65537 bytes as UTF-8, and reads the TOML
// document into a UnifiedConfig. Errors: "Configuration must be an owned regular file, not
// writable by others", "stream did not contain valid UTF-8", "Configuration exceeds 64
// KiB", the system's error text with its number, or the TOML reader's displayed error
// ("TOML parse error at line L, column C" ...). The record is not validated here.
[[nodiscard]] std::expected<UnifiedConfig, std::string> load_config_file(
    const std::filesystem::path& path);

}  // namespace karvel::manager
