#pragma once
// Phone destinations: a server where the user signs in with a key held on the phone, wired
// through every table of the configuration that needs it, and unwound again.

#include <expected>
#include <string>
#include <string_view>

#include "manager/config_records.hpp"

namespace karvel::manager {

// config with destination added: its pin (replacing any pin of the same label), the phone
// key (unless a configured key has its fingerprint), the allowed fingerprint (only when the
// list is not empty), the grant, a phone-only credential and the identity order entry
// (unless the key has them), the SSH host pattern, and the host address (port 22 left out).
// Errors: "Server name, address or login user is not valid", or the phone key's parse
// error text. config itself is not changed; the result is not validated.
[[nodiscard]] std::expected<UnifiedConfig, std::string> config_with_destination(
    const UnifiedConfig& config, const PhoneDestination& destination);

// config without the destinations of label and user; a phone key granted to no destination
// afterwards loses its key entry, grant entry, phone-only credentials, identity order entry
// and allowed fingerprint. The label leaves ssh_hosts and host_addresses. Errors: "No such
// server" when no destination matched, or a configured phone key's parse error text.
[[nodiscard]] std::expected<UnifiedConfig, std::string> config_without_destination(
    const UnifiedConfig& config, std::string_view label, std::string_view user);

}  // namespace karvel::manager
