// The checks of a configuration, in their fixed order; the first failure wins.

#include "manager/validate.hpp"

#include <algorithm>
#include <filesystem>
#include <set>
#include <string_view>

#include "sshagent/remote_key.hpp"
#include "sshagent/signing_policy.hpp"

namespace karvel::manager {
namespace {

using Check = std::expected<void, std::string>;

// Wraps a message as the error value of a Check or of any other expected result.
std::unexpected<std::string> fail(std::string message) {
  return std::unexpected(std::move(message));
}

bool is_absolute(std::string_view path) {
  return !path.empty() && path.front() == '/';
}

// ASCII letters and digits only, independent of the locale.
bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Allows letters, digits, '-', '.', '_' and the wildcards '*' and '?'; an empty pattern or a
// leading '-' is refused. "*.example.org" passes, "-oFoo" does not.
bool is_host_pattern(std::string_view s) {
  if (s.empty() || s.front() == '-') return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return is_alnum(c) || c == '*' || c == '-' || c == '.' || c == '?' || c == '_';
  });
}

// Like a host pattern without wildcards, and at most max bytes long.
bool is_host_word(std::string_view s, std::size_t max) {
  if (s.empty() || s.size() > max || s.front() == '-') return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return is_alnum(c) || c == '-' || c == '.' || c == '_'; });
}

// Exactly four hex digits in either case, e.g. "1a2B".
bool is_hex4(std::string_view s) {
  return s.size() == 4 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Bytes below 0x20 and DEL count as control characters; bytes from 0x80 up pass.
bool has_control_character(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
  });
}

// The canonical form of an existing path, or nothing.
[[nodiscard]] std::optional<std::filesystem::path> resolve(const std::string& path) {
  // A missing path, or any error while resolving it, gives nothing.
  std::error_code ec;
  auto canonical = std::filesystem::canonical(path, ec);
  if (ec) return std::nullopt;
  return canonical;
}

[[nodiscard]] Check check_sockets(const AgentSettings& a) {
  // The three socket paths must differ as strings and be absolute; an empty path fails
  // is_absolute.
  const bool distinct = a.socket_path != a.management_socket && a.socket_path != a.native_agent &&
                        a.management_socket != a.native_agent;
  if (!distinct || !is_absolute(a.socket_path) || !is_absolute(a.management_socket) ||
      !is_absolute(a.native_agent))
    return fail("Agent sockets must be nonempty and independent of GPG");
  if (a.preference != "phone-only" && a.preference != "phone-first" &&
      a.preference != "native-only" && a.preference != "native-first")
    return fail("Unknown provider preference");
  // Catches two different strings that name the same socket, such as through a symlink, but only
  // when both paths exist now.
  auto native = resolve(a.native_agent);
  auto front = resolve(a.socket_path);
  if (native && front && *native == *front)
    return fail("Native provider would loop into the frontend");
  return {};
}

[[nodiscard]] Check check_hosts(const AgentSettings& a) {
  for (const auto* list : {&a.ssh_hosts, &a.native_forward_hosts})
    for (const std::string& pattern : *list)
      if (!is_host_pattern(pattern)) return fail("Invalid SSH host pattern");
  // Host names and hostnames may be at most 128 bytes and users at most 64; port 0 is refused.
  for (const auto& [name, address] : a.host_addresses) {
    if (!is_host_word(name, 128) || !is_host_word(address.hostname, 128) ||
        (address.user && !is_host_word(*address.user, 64)) || address.port == std::uint16_t{0})
      return fail("Invalid managed host address");
  }
  // Upper bounds: stagger_ms at most 60000 ms, and attempt_timeout_secs at most 86400 seconds.
  if (a.stagger_ms > 60000 || a.attempt_timeout_secs > 86400)
    return fail("Scheduling limits exceeded");
  return {};
}

}  // namespace

// On success the input configuration itself becomes the compiled source, next to the parsed pins
// and keys.
std::expected<CompiledConfig, std::string> validate_unified_config(UnifiedConfig config) {
  const AgentSettings& a = config.agent;
  if (auto r = check_sockets(a); !r) return std::unexpected(std::move(r).error());
  if (auto r = check_hosts(a); !r) return std::unexpected(std::move(r).error());

  auto pins = sshagent::build_signing_policy(config.ssh_agent);
  if (!pins) return fail(pins.error().message());
  // Remote keys need at least one signing pin.
  if (!config.ssh_agent.remote_keys.empty() && pins->empty())
    return fail("Remote SSH requires trusted destinations");
  // Pin labels must be unique, because grants name destinations by label.
  std::set<std::string> labels;
  for (const auto& pin : *pins)
    if (!labels.insert(pin.label).second) return fail("Duplicate destination label");
  auto phone_keys = sshagent::parse_remote_keys(config.ssh_agent.remote_keys);
  if (!phone_keys) return fail(phone_keys.error().message());
  // Each phone key needs a non-empty grant list in remote_grants, keyed by its fingerprint, that
  // names only known labels.
  for (const sshagent::RemoteKey& key : *phone_keys) {
    auto grant = a.remote_grants.find(key.fingerprint);
    if (grant == a.remote_grants.end())
      return fail("Every phone key needs explicit destination grants");
    if (grant->second.empty() ||
        std::any_of(grant->second.begin(), grant->second.end(),
                    [&](const std::string& label) { return !labels.contains(label); }))
      return fail("Phone grant names an unknown destination");
  }

  // Seeded with the built-in names, so a command id can reuse neither "native" nor "phone".
  std::set<std::string> providers{"native", "phone"};
  std::vector<sshagent::RemoteKey> command_keys;
  for (const CommandProvider& command : a.commands) {
    if (command.id.empty() || providers.contains(command.id) || command.command.empty() ||
        !is_absolute(command.command.front()))
      return fail("Command providers need unique ids and absolute executables");
    providers.insert(command.id);
    auto key = sshagent::parse_remote_key_line({command.public_key, command.id});
    if (!key) return fail(key.error().message());
    // command_keys stays index-parallel to a.commands, which the credential loop relies on to find
    // a command's key.
    command_keys.push_back(std::move(*key));
  }

  std::set<std::string> fingerprints;
  for (const Credential& credential : a.credentials) {
    if (credential.native_approval && pins->empty())
      return fail("Approval-gated native signing requires trusted destinations");
    std::set<std::string> listed;
    // The fingerprint insert runs first, so a duplicate credential fails whatever its providers.
    // The list must then be non-empty, known and free of repeats: ["phone", "phone"] fails on the
    // second insert.
    bool providers_ok =
        fingerprints.insert(credential.fingerprint).second && !credential.providers.empty();
    for (const std::string& p : credential.providers)
      providers_ok = providers_ok && providers.contains(p) && listed.insert(p).second;
    if (!providers_ok) return fail("Invalid credential providers");
    // Any mode other than sequence races, so native may appear only in sequence credentials.
    const bool racing = credential.mode != Mode::sequence;
    if (racing && listed.contains("native"))
      return fail("GPG prompt cancellation is not qualified; native providers must be sequential");
    if (credential.usb_vendor && !is_hex4(*credential.usb_vendor))
      return fail("USB vendor must be four hex digits");
    // Every command provider listed, in any mode, must hold the credential's own key; in a racing
    // credential it must also be cleanup_qualified.
    for (const std::string& p : credential.providers) {
      auto command = std::find_if(a.commands.begin(), a.commands.end(),
                                  [&](const CommandProvider& c) { return c.id == p; });
      if (command == a.commands.end()) continue;
      const sshagent::RemoteKey& key = command_keys[command - a.commands.begin()];
      if (racing && !command->cleanup_qualified)
        return fail("Parallel command providers require recorded cancellation qualification");
      if (key.fingerprint != credential.fingerprint)
        return fail("Racing providers must hold the exact credential key");
    }
    // Listing phone requires a phone key with the credential's fingerprint.
    if (listed.contains("phone") &&
        std::none_of(phone_keys->begin(), phone_keys->end(), [&](const sshagent::RemoteKey& k) {
          return k.fingerprint == credential.fingerprint;
        }))
      return fail("Phone provider does not hold credential key");
  }

  // Written into the SSH client fragment, where a line break would start a new directive,
  // a quote or backslash is read as quoting, and ssh expands "%d" and "${HOME}" in the path.
  if (has_control_character(a.native_agent))
    return fail("Native agent path must not contain control characters");
  if (a.native_agent.find_first_of("\"'\\%$") != std::string::npos)
    return fail("Native agent path must not contain quotes, backslashes, '%' or '$'");

  CompiledConfig compiled;
  compiled.pins = std::move(*pins);
  // The remote keys are held behind a shared pointer to const, so holders of the compiled
  // configuration share one list instead of each keeping a copy.
  compiled.remote_keys =
      std::make_shared<const std::vector<sshagent::RemoteKey>>(std::move(*phone_keys));
  compiled.command_keys = std::move(command_keys);
  compiled.source = std::move(config);
  return compiled;
}

}  // namespace karvel::manager
