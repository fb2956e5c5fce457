#pragma once
// karvel-agent's configuration records: the file's [agent] and [ssh_agent] tables, their
// nested records, and the phone destination that the management socket carries.
//
// Each record lists its fields once in describe() (base/record_fields.hpp); its TOML
// reader, JSON readers and TOML and JSON writers are all derived from that list, so the
// key names, declared order, required keys and defaults cannot drift apart.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/json.hpp"
#include "base/json_parse.hpp"
#include "base/record_fields.hpp"
#include "base/toml.hpp"
#include "sshagent/config.hpp"

namespace karvel::manager {

using sshagent::Config;
using sshagent::DestinationConfig;
using sshagent::RemoteKeyConfig;

// How the attempts of a credential's providers are raced.
enum class Mode { sequence, parallel, staggered };

// The variant names in declared order: "sequence", "parallel", "staggered".
inline constexpr std::array<std::string_view, 3> k_mode_names{"sequence", "parallel", "staggered"};
std::string_view mode_name(Mode mode);

// "native-first", the preference used when none is configured.
std::string default_preference();

// "unknown variant `{text}`, expected {names}" (or ", there are no variants" for none),
// with no span and no key path; the reader adds them.
base::TomlError unknown_variant_error(std::string_view text,
                                      std::span<const std::string_view> names);

// The Mode named by text exactly (case significant, no trimming), else the unknown-variant
// error listing the three names.
[[nodiscard]] base::TomlResult<Mode> mode_visit_str(std::string_view text);

// A Mode written as its name or as a table of one entry whose key is the name and whose
// value is empty ({ parallel = {} }).
[[nodiscard]] base::TomlResult<Mode> mode_from_toml_item(base::TomlValue&& value);
// The hook through which the derived record readers read a Mode.
[[nodiscard]] base::TomlResult<Mode> from_toml_item(base::TypeTag<Mode>, base::TomlValue&& value);

// A Mode from JSON: its name as a string, or an object of one member whose name is the
// variant and whose value is null. Errors: "invalid type: {}, expected string or map",
// "invalid value: map, expected map with a single key", the unknown-variant text, and
// "invalid type: {}, expected unit" for a member value other than null.
[[nodiscard]] base::JsonResult<Mode> mode_from_json_value(base::JsonValue value);
// A Mode given as an object: exactly one member, else the "map with a single key" error.
[[nodiscard]] base::JsonResult<Mode> mode_from_json_object(base::JsonValue::object_t object);
// The variant called name (checked first), with the value given with it, which must be
// absent or null.
[[nodiscard]] base::JsonResult<Mode> mode_from_json_variant(std::string_view name,
                                                            const base::JsonValue* value = nullptr);
// The hook through which the derived record readers read a Mode.
[[nodiscard]] inline base::JsonResult<Mode> from_json_value(base::TypeTag<Mode>,
                                                            base::JsonValue value) {
  return mode_from_json_value(std::move(value));
}

// The hook through which the derived JSON writers write a Mode: its name.
inline base::JsonValue to_json_value(base::TypeTag<Mode>, Mode mode) {
  return base::JsonValue(std::string(k_mode_names[static_cast<std::size_t>(mode)]));
}

// The provider rules of one key.
struct Credential {
  std::string fingerprint;
  std::vector<std::string> providers;
  Mode mode = Mode::sequence;
  std::optional<std::string> usb_vendor;
  std::optional<std::string> usb_serial;
  bool native_approval = false;
  bool operator==(const Credential&) const = default;

  static constexpr std::string_view record_name = "Credential";
  template <class V, class Self>
  static void describe(V& v, Self& self) {
    v.required("fingerprint", self.fingerprint);
    v.required("providers", self.providers);
    v.defaulted("mode", self.mode, Mode::sequence);
    v.optional("usb_vendor", self.usb_vendor);
    v.optional("usb_serial", self.usb_serial);
    v.defaulted("native_approval", self.native_approval, false);
  }

  [[nodiscard]] static base::TomlResult<Credential> from_toml_item(base::TomlValue&& value);
};

// An external command that signs as a native provider.
struct CommandProvider {
  std::string id;
  std::string public_key;
  std::vector<std::string> command;  // absolute program path, then its arguments
  bool cleanup_qualified = false;
  bool operator==(const CommandProvider&) const = default;

  static constexpr std::string_view record_name = "CommandProvider";
  template <class V, class Self>
  static void describe(V& v, Self& self) {
    v.required("id", self.id);
    v.required("public_key", self.public_key);
    v.required("command", self.command);
    v.defaulted("cleanup_qualified", self.cleanup_qualified, false);
  }

  [[nodiscard]] static base::TomlResult<CommandProvider> from_toml_item(base::TomlValue&& value);
};

// How one managed host is reached; its name is the key in host_addresses.
struct HostAddress {
  std::string hostname;
  std::optional<std::uint16_t> port;
  std::optional<std::string> user;
  bool operator==(const HostAddress&) const = default;

  static constexpr std::string_view record_name = "HostAddress";
  template <class V, class Self>
  static void describe(V& v, Self& self) {
    v.required("hostname", self.hostname);
    v.optional("port", self.port);
    v.optional("user", self.user);
  }

  [[nodiscard]] static base::TomlResult<HostAddress> from_toml_item(base::TomlValue&& value);
};

// Phone-key fingerprint text -> labels of the destinations it may be used for. No order.
using RemoteGrants = std::unordered_map<std::string, std::vector<std::string>>;
// Host name -> address, in ascending byte order of the names.
using HostAddresses = std::map<std::string, HostAddress>;

// The [agent] table.
struct AgentSettings {
  std::string socket_path;
  std::string management_socket;
  std::string native_agent;
  std::vector<std::string> ssh_hosts;
  std::vector<std::string> native_forward_hosts;
  std::optional<std::filesystem::path> client_fragment;
  std::vector<Credential> credentials;
  std::vector<CommandProvider> commands;
  std::vector<std::string> identity_order;
  RemoteGrants remote_grants;
  std::string preference = default_preference();
  bool pause_remote = false;
  std::uint64_t stagger_ms = 1500;
  std::uint64_t attempt_timeout_secs = 0;
  HostAddresses host_addresses;
  bool operator==(const AgentSettings&) const = default;

  static constexpr std::string_view record_name = "AgentSettings";
  template <class V, class Self>
  static void describe(V& v, Self& self) {
    v.required("socket_path", self.socket_path);
    v.required("management_socket", self.management_socket);
    v.required("native_agent", self.native_agent);
    v.defaulted("ssh_hosts", self.ssh_hosts, std::vector<std::string>{});
    v.defaulted("native_forward_hosts", self.native_forward_hosts, std::vector<std::string>{});
    v.optional("client_fragment", self.client_fragment);
    v.defaulted("credentials", self.credentials, std::vector<Credential>{});
    v.defaulted("commands", self.commands, std::vector<CommandProvider>{});
    v.defaulted("identity_order", self.identity_order, std::vector<std::string>{});
    v.defaulted("remote_grants", self.remote_grants, RemoteGrants{});
    v.defaulted("preference", self.preference, default_preference());
    v.defaulted("pause_remote", self.pause_remote, false);
    v.defaulted("stagger_ms", self.stagger_ms, std::uint64_t{1500});
    v.defaulted("attempt_timeout_secs", self.attempt_timeout_secs, std::uint64_t{0});
    v.defaulted("host_addresses", self.host_addresses, HostAddresses{});
  }

  // The position (0..14) of a key of the table, compared whole and case-sensitively;
  // nullopt for any other name.
  [[nodiscard]] static std::optional<std::size_t> field_from_name(std::string_view name);

  [[nodiscard]] static base::TomlResult<AgentSettings> from_toml_item(base::TomlValue&& value);
};

// The whole configuration file: both tables are required.
struct UnifiedConfig {
  AgentSettings agent;
  Config ssh_agent;
  bool operator==(const UnifiedConfig&) const = default;

  static constexpr std::string_view record_name = "UnifiedConfig";
  template <class V, class Self>
  static void describe(V& v, Self& self) {
    v.required("agent", self.agent);
    v.required("ssh_agent", self.ssh_agent);
  }

  // Reads the document's root table; the first error ends the reading.
  [[nodiscard]] static base::TomlResult<UnifiedConfig> from_toml_item(base::TomlValue&& value);
  // Parses the text and reads its root; an error carries the text for display().
  [[nodiscard]] static base::TomlResult<UnifiedConfig> from_toml_str(std::string_view text);
  // Reads the record from a JSON object or array (nested records in either form); the
  // error text is the reader's message alone, without position or field path.
  [[nodiscard]] static base::JsonResult<UnifiedConfig> from_json_value(base::JsonValue value);
};

// The configuration as JSON: every member of every record in declared order, absent
// optional values as null, host_addresses by key, remote_grants in the map's own order.
// Fails only with "path contains invalid UTF-8 characters".
[[nodiscard]] std::expected<base::JsonValue, std::string> serialize_json(
    const UnifiedConfig& config);

// A server for phone-key sign-in, as karvel-cli sends it; never in the file.
struct PhoneDestination {
  std::string label;
  std::string host;
  std::uint16_t port = 0;
  std::string user;
  std::string host_public_key;
  std::string key_public_key;
  std::string key_label;
  bool operator==(const PhoneDestination&) const = default;

  static constexpr std::string_view record_name = "PhoneDestination";
  template <class V, class Self>
  static void describe(V& v, Self& self) {
    v.required("label", self.label);
    v.required("host", self.host);
    v.required("port", self.port);
    v.required("user", self.user);
    v.required("host_public_key", self.host_public_key);
    v.required("key_public_key", self.key_public_key);
    v.required("key_label", self.key_label);
  }

  // Reads the record from a JSON object or a complete array of seven values.
  [[nodiscard]] static base::JsonResult<PhoneDestination> from_json_value(base::JsonValue value);
};

// The list and map readers of the [agent] table.
[[nodiscard]] base::TomlResult<std::vector<Credential>> credential_list_from_toml_item(
    base::TomlValue&& value);
[[nodiscard]] base::TomlResult<std::vector<CommandProvider>> command_provider_list_from_toml_item(
    base::TomlValue&& value);
[[nodiscard]] base::TomlResult<HostAddresses> host_address_map_from_toml_item(
    base::TomlValue&& value);
[[nodiscard]] base::TomlResult<RemoteGrants> remote_grants_from_toml_item(base::TomlValue&& value);

// The map readers of the agent record in JSON: an object whose member values are lists of
// strings, or HostAddress records (ordered by name whatever the member order).
[[nodiscard]] base::JsonResult<RemoteGrants> remote_grants_from_json_value(base::JsonValue value);
[[nodiscard]] base::JsonResult<HostAddresses> host_addresses_from_json_value(base::JsonValue value);

}  // namespace karvel::manager
