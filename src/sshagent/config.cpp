#include "sshagent/config.hpp"

#include <fmt/format.h>

#include "base/toml_record.hpp"
#include "base/utf8.hpp"
#include "protocol/client.hpp"
#include "sys/file.hpp"

namespace karvel::sshagent {

using base::TomlRecord;
using base::TomlResult;
using base::TomlValue;

std::string default_karveld_socket() {
  return std::string(protocol::k_default_daemon_socket);
}

TomlResult<DestinationConfig> DestinationConfig::from_toml_item(TomlValue&& value) {
  DestinationConfig d;
  TRY(TomlRecord("DestinationConfig")
          .required("host_pubkey", d.host_pubkey, base::string_from_toml_item)
          .required("remote_user", d.remote_user, base::string_from_toml_item)
          .required("label", d.label, base::string_from_toml_item)
          .read(std::move(value)));
  return d;
}

TomlResult<RemoteKeyConfig> RemoteKeyConfig::from_toml_item(TomlValue&& value) {
  RemoteKeyConfig r;
  TRY(TomlRecord("RemoteKeyConfig")
          .required("pubkey", r.pubkey, base::string_from_toml_item)
          .optional("label", r.label, base::optional_string_from_toml_item)
          .read(std::move(value)));
  return r;
}

TomlResult<Config> Config::from_toml_item(TomlValue&& value) {
  auto destinations = [](TomlValue&& v) {
    return base::list_from_toml_item(std::move(v), DestinationConfig::from_toml_item);
  };
  auto remote_keys = [](TomlValue&& v) {
    return base::list_from_toml_item(std::move(v), RemoteKeyConfig::from_toml_item);
  };
  Config c;
  TRY(TomlRecord("Config")
          .required("socket_path", c.socket_path, base::string_from_toml_item)
          .optional("backing_agent", c.backing_agent, base::optional_string_from_toml_item)
          .required_in_sequence()
          .with_default("karveld_socket", c.karveld_socket, base::string_from_toml_item,
                        default_karveld_socket())
          .with_default("always_require_approval", c.always_require_approval,
                        base::bool_from_toml_item, false)
          .with_default("ssh_auth_only", c.ssh_auth_only, base::bool_from_toml_item, false)
          .with_default("agentauth_only", c.agentauth_only, base::bool_from_toml_item, false)
          .with_default("allowed_key_fingerprints", c.allowed_key_fingerprints,
                        base::string_list_from_toml_item, std::vector<std::string>{})
          .optional("destination", c.destination, DestinationConfig::from_toml_item)
          .with_default("destinations", c.destinations, destinations,
                        std::vector<DestinationConfig>{})
          .with_default("standalone_keys", c.standalone_keys, base::path_list_from_toml_item,
                        std::vector<std::filesystem::path>{})
          .with_default("remote_keys", c.remote_keys, remote_keys, std::vector<RemoteKeyConfig>{})
          .with_default("remote_sign_timeout_secs", c.remote_sign_timeout_secs,
                        base::u32_from_toml_item, k_default_remote_sign_timeout_secs)
          .with_default("wait_until_decided", c.wait_until_decided, base::bool_from_toml_item,
                        false)
          .optional("remote_host_hint", c.remote_host_hint, base::optional_string_from_toml_item)
          .read(std::move(value)));
  return c;
}

TomlResult<ConfigFile> ConfigFile::from_toml_item(TomlValue&& value) {
  ConfigFile f;
  TRY(TomlRecord("ConfigFile")
          .required("ssh_agent", f.ssh_agent, Config::from_toml_item)
          .read(std::move(value)));
  return f;
}

TomlResult<ConfigFile> ConfigFile::from_toml_str(std::string_view text) {
  return base::read_toml_document(text, ConfigFile::from_toml_item);
}

std::string ConfigError::message() const {
  if (kind == Kind::Read) return fmt::format("failed to read config file {}: {}", path, detail);
  return fmt::format("failed to parse config: {}", detail);
}

namespace {

// Far above any real configuration; a larger file is refused rather than read into memory.
constexpr std::size_t k_max_config_file = 4 << 20;

}  // namespace

std::expected<Config, ConfigError> load_config_file(std::string_view path) {
  const std::string owned(path);
  auto text = sys::read_file(owned, k_max_config_file);
  if (!text)
    return std::unexpected(ConfigError{ConfigError::Kind::Read, owned, text.error().message()});
  if (auto bad = base::check_utf8(base::as_bytes(*text)))
    return std::unexpected(ConfigError{ConfigError::Kind::Read, owned,
                                       "stream did not contain valid UTF-8: " + bad->message()});
  auto file = ConfigFile::from_toml_str(*text);
  if (!file) return std::unexpected(ConfigError::parse(file.error().display()));
  return std::move(file->ssh_agent);
}

}  // namespace karvel::sshagent
