#pragma once
// What applying a new configuration does to the files, before the manager installs it.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "manager/config_records.hpp"

namespace karvel::manager {

// The largest configuration text written back, in bytes.
inline constexpr std::size_t k_max_written_config_bytes = 65536;

// True when a and b name the same path component by component: repeated separators, a
// trailing separator and "." components after the first make no difference.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// Checks next against current and writes it out; the manager calls it with its lock held
// and installs next only on success. In order: "Socket paths require an explicit service
// restart" when socket_path or management_socket differ byte for byte; "Client
// configuration location requires installation" when client_fragment was added, removed or
// moved; the TOML writer's error; "Configuration exceeds 64 KiB" for a text over 65536
// bytes. Then the fragment (when configured) is rewritten, keeping the old file's bytes,
// and the configuration file (when config_path is given) is replaced; when that fails the
// fragment is put back as it was (removed when there was none). File errors are
// "{description} (os error {n})"; a failed rollback gives "Policy persistence failed: {};
// client configuration rollback failed: {}". Every write goes through write_private_file.
[[nodiscard]] std::expected<void, std::string> persist_config(
    const UnifiedConfig& current, const UnifiedConfig& next,
    const std::optional<std::filesystem::path>& config_path);

}  // namespace karvel::manager
