/*
 * Builds the SSH client fragment as plain text: a header comment, then a Host block for the native
 * forwarding hosts, one for the hosts served through this agent, and one for each managed host
 * address. A block is written only when its list is not empty, and Port and User only when they
 * are set.
 */
#include "manager/client_fragment.hpp"

#include <fmt/format.h>

namespace karvel::manager {
namespace {

// Names are separated by single spaces, so "Host a b" covers both hosts.
std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += ' ';
    out += item;
  }
  return out;
}

// ssh splits a directive's arguments at blanks; a quoted argument is read back whole.
std::string argument(const std::string& value) {
  // A value with no space or tab is written unchanged; "/run/my agent" becomes "\"/run/my
  // agent\"".
  if (value.find_first_of(" \t") == std::string::npos) return value;
  return '"' + value + '"';
}

}  // namespace

std::string render_client_fragment(const UnifiedConfig& config) {
  const AgentSettings& a = config.agent;
  std::string out =
      "# Managed by Karvel. Native recovery: ssh -o IdentityAgent=<native socket> HOST\n";
  if (!a.native_forward_hosts.empty()) {
    out += fmt::format("Host {}\n    ForwardAgent {}\n", join(a.native_forward_hosts),
                       argument(a.native_agent));
  }
  if (!a.ssh_hosts.empty()) {
    out += fmt::format(
        "Host {}\n    PubkeyAuthentication host-bound\n    HostKeyAlgorithms ssh-ed25519\n",
        join(a.ssh_hosts));
  }
  for (const auto& [name, address] : a.host_addresses) {
    out += fmt::format("Host {}\n    HostName {}\n", name, address.hostname);
    if (address.port) out += fmt::format("    Port {}\n", *address.port);
    if (address.user) out += fmt::format("    User {}\n", *address.user);
  }
  return out;
}

}  // namespace karvel::manager
