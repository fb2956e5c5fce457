/*
 * Decides which signing providers may serve a key, and in what order. The preference and
 * pause_remote gate provider kinds, and a credential for the fingerprint narrows the allowed
 * providers and may require a USB device, found by scanning sysfs vendor and serial attributes.
 * plan_providers takes the credential's list or a default one, moves "phone" forward under
 * "phone-first", then drops each provider that provider_can_sign refuses. Command providers are
 * paired with their keys by index, commands[i] with command_keys[i], up to the shorter of the two.
 */
#include "manager/eligibility.hpp"

#include <algorithm>

#include "base/utf8.hpp"
#include "sys/file.hpp"

namespace karvel::manager {
namespace {

// A sysfs attribute holds at most one page.
constexpr std::size_t k_max_attribute = 4096;

// The trimmed UTF-8 text of a small attribute file, or nothing.
[[nodiscard]] std::optional<std::string> read_attribute(const std::filesystem::path& path) {
  // A read failure or non-UTF-8 content gives nullopt, which the scan treats as a device that does
  // not match.
  auto text = sys::read_file(path, k_max_attribute);
  if (!text || !base::is_utf8(base::as_bytes(*text))) return std::nullopt;
  return std::string(base::trim_ascii_white_space(*text));
}

// Only A-Z are lowered, so "1D6B" equals "1d6b" while other bytes must match exactly.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

}  // namespace

const Credential* credential_for(const AgentSettings& settings, std::string_view fp) {
  for (const Credential& c : settings.credentials)
    if (c.fingerprint == fp) return &c;
  return nullptr;
}

bool kind_allowed_by_preference(const AgentSettings& settings, std::string_view kind) {
  const bool phone = kind == "phone";
  // Checked before the preference, so under "phone-only" with pause_remote set no kind passes.
  if (phone && settings.pause_remote) return false;
  if (settings.preference == "phone-only") return phone;
  if (settings.preference == "native-only") return !phone;
  // Any other preference value, "phone-first" included, passes every kind.
  return true;
}

bool provider_allowed_by_preference(const AgentSettings& settings, std::string_view fp,
                                    std::string_view kind) {
  if (!kind_allowed_by_preference(settings, kind)) return false;
  const Credential* c = credential_for(settings, fp);
  return !c || std::find(c->providers.begin(), c->providers.end(), kind) != c->providers.end();
}

bool usb_token_present(const Credential& credential, const std::filesystem::path& devices) {
  // No vendor means the credential needs no USB device.
  if (!credential.usb_vendor) return true;
  std::error_code ec;
  std::filesystem::directory_iterator it(devices, ec);
  // A listing error at the start or in the middle of the scan counts as the token being absent.
  if (ec) return false;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    auto vendor = read_attribute(it->path() / "idVendor");
    if (!vendor || !equal_ignoring_ascii_case(*vendor, *credential.usb_vendor)) continue;
    // Several devices may share the vendor, so a wrong serial keeps the scan going instead of
    // failing.
    if (!credential.usb_serial) return true;
    auto serial = read_attribute(it->path() / "serial");
    if (serial && *serial == *credential.usb_serial) return true;
  }
  return false;
}

bool find_usb_token(const AgentSettings& settings, std::string_view fp,
                    const std::filesystem::path& devices) {
  const Credential* c = credential_for(settings, fp);
  return !c || usb_token_present(*c, devices);
}

std::vector<std::string> command_providers_for_key(
    const std::vector<CommandProvider>& commands, std::span<const sshagent::RemoteKey> command_keys,
    std::string_view fp) {
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < commands.size() && i < command_keys.size(); ++i)
    if (command_keys[i].fingerprint == fp) ids.push_back(commands[i].id);
  return ids;
}

bool provider_can_sign(const SignContext& context, std::string_view provider) {
  const AgentSettings& settings = *context.settings;
  // The preference is checked directly here; the pause is applied only on the "phone" line below.
  if (settings.preference == "phone-only" && provider != "phone") return false;
  if (settings.preference == "native-only" && provider == "phone") return false;
  // "native" also needs the native agent to hold the exact key blob of the request.
  if (provider == "native") {
    if (!find_usb_token(settings, context.fingerprint, context.usb_devices)) return false;
    return std::any_of(
        context.native_identities.begin(), context.native_identities.end(),
        [&](const sshagent::AgentIdentity& id) { return id.key_blob == context.request.key_blob; });
  }
  if (provider == "phone") return !settings.pause_remote && context.phone_key;
  // Any other name is taken as a command id, which can sign only when its own key blob is the one
  // requested.
  for (std::size_t i = 0; i < settings.commands.size() && i < context.command_keys.size(); ++i) {
    if (settings.commands[i].id == provider &&
        context.command_keys[i].key_blob == context.request.key_blob)
      return true;
  }
  return false;
}

ProviderPlan plan_providers(const SignContext& context) {
  const AgentSettings& settings = *context.settings;
  ProviderPlan plan;
  // A credential fixes both providers and mode, and no command providers are added to it.
  if (const Credential* c = credential_for(settings, context.fingerprint)) {
    plan.providers = c->providers;
    plan.mode = c->mode;
  } else {
    // E.g. no credential, "phone-first" and command "yk" whose key has this fingerprint give
    // {"phone", "native", "yk"}, in sequence mode.
    plan.providers = settings.preference == "phone-first"
                         ? std::vector<std::string>{"phone", "native"}
                         : std::vector<std::string>{"native", "phone"};
    for (std::string& id :
         command_providers_for_key(settings.commands, context.command_keys, context.fingerprint))
      plan.providers.push_back(std::move(id));
  }
  // stable_partition keeps the others in order: {"native", "yk", "phone"} becomes {"phone",
  // "native", "yk"}.
  if (settings.preference == "phone-first" && plan.providers.size() >= 2)
    std::stable_partition(plan.providers.begin(), plan.providers.end(),
                          [](const std::string& p) { return p == "phone"; });
  // Filtering last keeps the chosen order; the plan can end up empty.
  std::erase_if(plan.providers,
                [&](const std::string& p) { return !provider_can_sign(context, p); });
  return plan;
}

}  // namespace karvel::manager
