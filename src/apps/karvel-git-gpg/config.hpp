#pragma once
// karvel-git-gpg's settings: the [git_shim] table of the TOML file named by
// KARVEL_GIT_GPG_CONFIG.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/toml.hpp"

namespace karvel::git_gpg {

// The environment variable that names the configuration file.
inline constexpr const char* k_config_env = "KARVEL_GIT_GPG_CONFIG";

// The [git_shim] table. Values are checked only by the signing call that uses them.
struct GitShimConfig {
  std::string karveld_socket = "/run/karvel/karveld.sock";
  std::string real_gpg = "gpg";
  std::string keygrip;         // read and kept; nothing uses it
  std::string pubkey_ed25519;  // 32 bytes, standard base64
  std::string fingerprint;     // OpenPGP v4 fingerprint, 40 hex digits
  std::string hash_algo = "sha512";
  std::optional<std::string> label;
  bool always_require_approval = false;
  std::uint32_t timeout_secs = 120;
  bool operator==(const GitShimConfig&) const = default;

  // Reads the record from a table, inline table or positional array.
  [[nodiscard]] static base::TomlResult<GitShimConfig> from_toml_item(base::TomlValue&& value);
};

// Why the file gave no configuration.
struct GitShimConfigError {
  enum class Kind { Read, Parse };
  Kind kind;
  std::string path;    // Read: the path exactly as given
  std::string detail;  // Read: the system error's text; Parse: the TOML reader's message
};

// "failed to read config file {path}: {detail}" or "failed to parse config: {detail}".
std::string config_error_text(const GitShimConfigError& error);

// Parses a document and returns its [git_shim] table; the error is the TOML reader's
// rendered message.
[[nodiscard]] std::expected<GitShimConfig, std::string> parse_git_shim_config(
    std::string_view text);

// Reads the file as UTF-8 text and returns its [git_shim] table. Read on an unreadable or
// non-UTF-8 file ("... (os error N)" or "stream did not contain valid UTF-8") and on a file
// another user could have written (sys::read_trusted_file), Parse on anything else.
[[nodiscard]] std::expected<GitShimConfig, GitShimConfigError> read_git_shim_config(
    std::string_view path);

// The configuration named by KARVEL_GIT_GPG_CONFIG, or nullopt when the variable is unset
// or not UTF-8 (silently) or the file fails to load (after one line on stderr).
[[nodiscard]] std::optional<GitShimConfig> load_git_shim_config();

}  // namespace karvel::git_gpg
