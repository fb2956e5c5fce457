/*
 * Loads the ssh-agent proxy settings from a TOML file. Each record type's from_toml_item hands
 * parsing to the generic base record readers. load_config_file reads the file through the
 * trusted-file check, rejects text that is not UTF-8, parses the whole document and returns its
 * ssh_agent part. Read failures and parse failures are reported as distinct ConfigError kinds.
 */
#include "sshagent/config.hpp"

#include <fmt/format.h>

#include "base/toml_fields.hpp"
#include "base/utf8.hpp"
#include "protocol/client.hpp"
#include "sys/trusted_file.hpp"

namespace karvel::sshagent {

using base::TomlResult;
using base::TomlValue;

std::string default_karveld_socket() {
  return std::string(protocol::k_default_daemon_socket);
}

TomlResult<DestinationConfig> DestinationConfig::from_toml_item(TomlValue&& value) {
  return base::read_toml_record<DestinationConfig>(std::move(value));
}

TomlResult<RemoteKeyConfig> RemoteKeyConfig::from_toml_item(TomlValue&& value) {
  return base::read_toml_record<RemoteKeyConfig>(std::move(value));
}

// Finds a field's index by its name; gives nullopt for a name Config does not have.
std::optional<std::size_t> Config::field_from_name(std::string_view name) {
  return base::record_field_index<Config>(name);
}

TomlResult<Config> Config::from_toml_item(TomlValue&& value) {
  return base::read_toml_record<Config>(std::move(value));
}

TomlResult<ConfigFile> ConfigFile::from_toml_item(TomlValue&& value) {
  return base::read_toml_record<ConfigFile>(std::move(value));
}

TomlResult<ConfigFile> ConfigFile::from_toml_str(std::string_view text) {
  return base::read_toml_document(text, ConfigFile::from_toml_item);
}

// Read errors name the path, e.g. "failed to read config file <path>: <detail>"; parse errors
// carry only the parser's detail.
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
  // The file names the daemon socket whose answers are trusted: one that another user could
  // have written is not read.
  auto text = sys::read_trusted_file(owned, k_max_config_file);
  // Failing the trusted read, including a file over k_max_config_file (4 << 20, i.e. 4194304
  // bytes), is a Read error carrying the path.
  if (!text)
    return std::unexpected(ConfigError{ConfigError::Kind::Read, owned, text.error().message()});
  // UTF-8 is checked before parsing, so a bad byte is reported as a read error with its own
  // message rather than as a TOML parse error.
  if (auto valid = base::check_utf8(base::as_bytes(*text)); !valid)
    return std::unexpected(
        ConfigError{ConfigError::Kind::Read, owned,
                    "stream did not contain valid UTF-8: " + valid.error().message()});
  auto file = ConfigFile::from_toml_str(*text);
  if (!file) return std::unexpected(ConfigError::parse(file.error().display()));
  // Only the ssh_agent part of the parsed file is returned.
  return std::move(file->ssh_agent);
}

}  // namespace karvel::sshagent
