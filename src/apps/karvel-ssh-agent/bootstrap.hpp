#pragma once
// The onboarding material of bootstrap-remote: the keys file for pam_ssh_agent_auth, the PAM
// stanza, the one-shot root script that installs both, and the ~/.ssh/config block, all set
// in a runbook for a human. Rendering only: nothing is connected to, executed or written.

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "apps/karvel-ssh-agent/args.hpp"

namespace karvel::ssh_agent {

inline constexpr std::string_view k_keys_file_marker =
    "# managed-by: karvel-ssh-agent bootstrap-remote";
inline constexpr std::string_view k_pam_marker = "# karvel-ssh-agent bootstrap-remote";
inline constexpr std::string_view k_placeholder_identity_agent =
    "/path/to/scoped-karvel-ssh-agent.sock";

// What the three file texts are rendered from.
struct BootstrapPlan {
  std::vector<std::string> pubkeys;
  std::string keys_file;
  std::string pam_service;
  std::string pam_module_path;
  bool keep_pam_unix_fallback = true;
  bool operator==(const BootstrapPlan&) const = default;
};

// The plan for these keys and service with the default keys file and module path, keeping the
// pam_unix.so fallback.
BootstrapPlan resolve_bootstrap_paths(std::vector<std::string> pubkeys, std::string pam_service);

// The keys file: marker, each key with white space trimmed from both ends, marker.
std::string render_keys_file(const std::vector<std::string>& pubkeys);

// The PAM stanza: marker, the pam_ssh_agent_auth line, the pam_unix.so line when the plan
// keeps it, marker.
std::string render_pam_stanza(const BootstrapPlan& plan);

// The whole runbook for host, with the one-shot script and the Host block inside it.
std::string render_runbook(const BootstrapPlan& plan, std::string_view host,
                           std::string_view identity_agent);

// The IdentityAgent of the Host block: the given one (even empty), else ssh_auth_sock when it
// is set, not empty, valid UTF-8 and a single line without control characters, else the
// placeholder.
std::string resolve_identity_agent(const std::optional<std::string>& given,
                                   const char* ssh_auth_sock);

// Renders the runbook for the parsed subcommand (SSH_AUTH_SOCK from the environment) and
// writes it to out in one piece.
void run_bootstrap_remote(const BootstrapArgs& args, std::ostream& out);

}  // namespace karvel::ssh_agent
