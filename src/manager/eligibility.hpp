#pragma once
// Which providers may serve a key, in which order: the preference, the pause of phone use,
// the credential's provider list and its USB token.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "manager/config_records.hpp"
#include "sshagent/agent_proto.hpp"
#include "sshagent/remote_key.hpp"

namespace karvel::manager {

inline constexpr std::string_view k_usb_devices = "/sys/bus/usb/devices";

// The first credential whose fingerprint is fp byte for byte, or nullptr.
const Credential* credential_for(const AgentSettings& settings, std::string_view fp);

// The preference gate for a provider kind alone: "phone-only" passes only "phone",
// "native-only" refuses "phone", and "phone" never passes while pause_remote is set.
bool kind_allowed_by_preference(const AgentSettings& settings, std::string_view kind);
// The kind gate, then: with a credential for fp, kind must be among its providers.
bool provider_allowed_by_preference(const AgentSettings& settings, std::string_view fp,
                                    std::string_view kind);

// Whether a device under devices has the credential's usb_vendor (ASCII case ignored) and,
// when set, its usb_serial (exact); true without usb_vendor, false when devices cannot be
// listed.
bool usb_token_present(const Credential& credential, const std::filesystem::path& devices);
// The USB requirement of fp's credential, met when there is none.
bool find_usb_token(const AgentSettings& settings, std::string_view fp,
                    const std::filesystem::path& devices = k_usb_devices);

// The ids of the command providers whose key (command_keys[i] for commands[i]) has
// fingerprint fp, in order.
std::vector<std::string> command_providers_for_key(
    const std::vector<CommandProvider>& commands, std::span<const sshagent::RemoteKey> command_keys,
    std::string_view fp);

// What provider_can_sign needs to know about one sign request.
struct SignContext {
  const AgentSettings* settings = nullptr;
  std::span<const sshagent::RemoteKey> command_keys;  // the key of each of settings->commands
  std::string fingerprint;
  std::vector<sshagent::AgentIdentity> native_identities;
  sshagent::SignRequest request;
  bool phone_key = false;
  std::filesystem::path usb_devices{k_usb_devices};
};

bool provider_can_sign(const SignContext& context, std::string_view provider);

// The providers of a sign request and their mode: the credential's, or "native", "phone"
// ("phone" first under "phone-first") and the matching command providers in sequence; "phone"
// moved to the front under "phone-first"; then only those provider_can_sign allows.
struct ProviderPlan {
  std::vector<std::string> providers;
  Mode mode = Mode::sequence;
};
ProviderPlan plan_providers(const SignContext& context);

}  // namespace karvel::manager
