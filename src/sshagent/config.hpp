#pragma once
// The proxy's configuration file: the [ssh_agent] table and its records, read from TOML.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/record_fields.hpp"
#include "base/toml.hpp"

namespace karvel::sshagent {

// "/run/karvel/karveld.sock", the daemon socket used when none is configured.
std::string default_karveld_socket();

// How long a sign waits for the daemon's decision when remote_sign_timeout_secs is not set.
inline constexpr std::uint32_t k_default_remote_sign_timeout_secs = 120;

// One SSH destination pinned by its host key.
struct DestinationConfig {
  std::string host_pubkey;  // the server's host key as one OpenSSH public-key line
  std::string remote_user;
  std::string label;
  bool operator==(const DestinationConfig&) const = default;

  static constexpr std::string_view record_name = "DestinationConfig";
  template <class V, class Self>
  static void describe(V& v, Self& self) {
    v.required("host_pubkey", self.host_pubkey);
    v.required("remote_user", self.remote_user);
    v.required("label", self.label);
  }

  // Reads the record from a table, inline table or positional array.
  [[nodiscard]] static base::TomlResult<DestinationConfig> from_toml_item(base::TomlValue&& value);
};

// One phone-held key.
struct RemoteKeyConfig {
  std::string pubkey;  // one OpenSSH public-key line
  std::optional<std::string> label;
  bool operator==(const RemoteKeyConfig&) const = default;

  static constexpr std::string_view record_name = "RemoteKeyConfig";
  template <class V, class Self>
  static void describe(V& v, Self& self) {
    v.required("pubkey", self.pubkey);
    v.optional("label", self.label);
  }

  // Reads the record from a table, inline table or positional array.
  [[nodiscard]] static base::TomlResult<RemoteKeyConfig> from_toml_item(base::TomlValue&& value);
};

// The [ssh_agent] table. The default record has an empty socket_path.
struct Config {
  std::string socket_path;
  std::optional<std::string> backing_agent;
  std::string karveld_socket = default_karveld_socket();
  bool always_require_approval = false;
  bool ssh_auth_only = false;
  bool agentauth_only = false;
  std::vector<std::string> allowed_key_fingerprints;
  std::optional<DestinationConfig> destination;
  std::vector<DestinationConfig> destinations;
  std::vector<std::filesystem::path> standalone_keys;
  std::vector<RemoteKeyConfig> remote_keys;
  std::uint32_t remote_sign_timeout_secs = k_default_remote_sign_timeout_secs;
  bool wait_until_decided = false;
  std::optional<std::string> remote_host_hint;
  bool operator==(const Config&) const = default;

  static constexpr std::string_view record_name = "Config";
  // backing_agent may be left out of a table but not out of the positional form.
  template <class V, class Self>
  static void describe(V& v, Self& self) {
    v.required("socket_path", self.socket_path);
    v.optional("backing_agent", self.backing_agent, base::InSequence::required);
    v.defaulted("karveld_socket", self.karveld_socket, default_karveld_socket());
    v.defaulted("always_require_approval", self.always_require_approval, false);
    v.defaulted("ssh_auth_only", self.ssh_auth_only, false);
    v.defaulted("agentauth_only", self.agentauth_only, false);
    v.defaulted("allowed_key_fingerprints", self.allowed_key_fingerprints,
                std::vector<std::string>{});
    v.optional("destination", self.destination);
    v.defaulted("destinations", self.destinations, std::vector<DestinationConfig>{});
    v.defaulted("standalone_keys", self.standalone_keys, std::vector<std::filesystem::path>{});
    v.defaulted("remote_keys", self.remote_keys, std::vector<RemoteKeyConfig>{});
    v.defaulted("remote_sign_timeout_secs", self.remote_sign_timeout_secs,
                k_default_remote_sign_timeout_secs);
    v.defaulted("wait_until_decided", self.wait_until_decided, false);
    v.optional("remote_host_hint", self.remote_host_hint);
  }

  // The position (0..13) of a key of the table, compared whole and case-sensitively;
  // nullopt for any other name.
  [[nodiscard]] static std::optional<std::size_t> field_from_name(std::string_view name);

  // Reads the record from a table, inline table or positional array.
  [[nodiscard]] static base::TomlResult<Config> from_toml_item(base::TomlValue&& value);
};

// The document root.
struct ConfigFile {
  Config ssh_agent;

  static constexpr std::string_view record_name = "ConfigFile";
  template <class V, class Self>
  static void describe(V& v, Self& self) {
    v.required("ssh_agent", self.ssh_agent);
  }

  // Reads the record from a table, inline table or positional array.
  [[nodiscard]] static base::TomlResult<ConfigFile> from_toml_item(base::TomlValue&& value);
  // Parses a document and reads its root; errors carry the document text for display().
  [[nodiscard]] static base::TomlResult<ConfigFile> from_toml_str(std::string_view text);
};

// Why the configuration could not be had.
struct ConfigError {
  enum class Kind { Read, Parse };
  Kind kind;
  std::string path;    // Read: the path exactly as given
  std::string detail;  // Read: the I/O error's text; Parse: the message

  // "failed to read config file {path}: {detail}" or "failed to parse config: {detail}".
  std::string message() const;

  static ConfigError parse(std::string detail) { return {Kind::Parse, {}, std::move(detail)}; }
};

// Reads the file as UTF-8 text and returns its [ssh_agent] table. Read on an unreadable or
// non-UTF-8 file and on a file another user could have written (sys::read_trusted_file),
// Parse (with the TOML reader's rendered error) on anything else.
[[nodiscard]] std::expected<Config, ConfigError> load_config_file(std::string_view path);

}  // namespace karvel::sshagent
