/*
 * Validates the agent configuration and turns its destinations into the pins that session binding
 * compares against. validate_agent_config runs the global checks (mode conflict, allowed
 * fingerprints) and then, when a destination is set, checks its label and user and parses its host
 * key. build_signing_policy calls it once for the whole configuration and once more for each
 * destinations entry. Checking stops at the first failure, which comes back as a Parse
 * ConfigError.
 */
#include "sshagent/signing_policy.hpp"

#include <fmt/format.h>

#include "base/base64.hpp"

namespace karvel::sshagent {
namespace {

constexpr std::string_view k_fingerprint_prefix = "SHA256:";

// Accepts "SHA256:" followed by unpadded base64 that decodes to exactly 32 bytes, which is 43
// characters.
bool is_allowed_fingerprint(std::string_view text) {
  if (!text.starts_with(k_fingerprint_prefix)) return false;
  auto digest = base::base64_decode_unpadded(text.substr(k_fingerprint_prefix.size()));
  return digest && digest->size() == 32;
}

std::unexpected<ConfigError> refuse(std::string message) {
  return std::unexpected(ConfigError::parse(std::move(message)));
}

}  // namespace

std::expected<std::optional<DestinationPin>, ConfigError> validate_agent_config(
    const Config& config) {
  if (config.agentauth_only && (config.ssh_auth_only || config.destination))
    return refuse("agentauth_only cannot share a login/destination socket");
  for (const auto& fp : config.allowed_key_fingerprints) {
    if (!is_allowed_fingerprint(fp)) return refuse("invalid allowed SSH fingerprint");
  }
  if (!config.destination) return std::optional<DestinationPin>{};

  const DestinationConfig& d = *config.destination;
  for (const std::string* text : {&d.label, &d.remote_user}) {
    if (text->empty() || has_control_char(*text))
      return refuse("destination label/user must be nonempty printable text");
  }
  // Session binding compares at most this many bytes; a longer text could never match, so
  // such a destination would silently refuse every login.
  for (const std::string* text : {&d.label, &d.remote_user}) {
    if (text->size() > k_max_destination_text)
      return refuse(
          fmt::format("destination label/user must be at most {} bytes", k_max_destination_text));
  }

  // The host key goes through the remote-key parser as a one-entry list with no second field, and
  // the key blob of its single result becomes the pin.
  auto host = parse_remote_keys({RemoteKeyConfig{d.host_pubkey, std::nullopt}});
  if (!host) return refuse("invalid destination host pin: " + host.error().message());
  return DestinationPin{std::move(host->front().key_blob), d.remote_user, d.label};
}

std::expected<std::vector<DestinationPin>, ConfigError> build_signing_policy(const Config& config) {
  std::vector<DestinationPin> pins;
  auto first = validate_agent_config(config);
  if (!first) return std::unexpected(std::move(first).error());
  if (*first) pins.push_back(std::move(**first));

  for (const auto& entry : config.destinations) {
    // Each entry is checked as the only destination of a copy of the whole config, so the global
    // checks run again. With agentauth_only set, any entry is refused even when the top-level
    // config passed.
    Config one = config;
    one.destination = entry;
    one.destinations.clear();
    auto pin = validate_agent_config(one);
    if (!pin) return std::unexpected(std::move(pin).error());
    // Setting destination above means a valid result always holds a pin, so the optional is
    // engaged here.
    pins.push_back(std::move(**pin));
  }
  return pins;
}

}  // namespace karvel::sshagent
