#pragma once
// The command line of karvel-ssh-agent: the run options, and the subcommand
// "bootstrap-remote" that only prints onboarding material for a remote host.

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/command_line.hpp"

namespace karvel::ssh_agent {

// Options of the run mode; each text is stored as given. They stand before any subcommand.
struct RunArgs {
  std::optional<std::string> config;
  std::optional<std::string> socket_path;
  std::optional<std::string> backing_agent;
  std::optional<std::string> karveld_socket;
  bool always_require_approval = false;
  bool ssh_auth_only = false;
  std::optional<std::string> remote_host_hint;
  bool operator==(const RunArgs&) const = default;
};

inline constexpr std::string_view k_default_pam_service = "sudo";
inline constexpr std::string_view k_default_keys_file = "/etc/security/karvel_authorized_keys";
inline constexpr std::string_view k_default_pam_module_path =
    "/usr/lib/security/pam_ssh_agent_auth.so";

// Options of "bootstrap-remote". Every value has passed the onboarding checks
// (onboarding_checks.hpp), because they end up unquoted in a root shell script.
struct BootstrapArgs {
  std::string host;
  std::vector<std::string> pubkeys;  // at least one, in command-line order
  std::string pam_service{k_default_pam_service};
  std::string keys_file{k_default_keys_file};
  std::string pam_module_path{k_default_pam_module_path};
  bool no_pam_unix_fallback = false;
  std::optional<std::string> identity_agent;  // no default here; see resolve_identity_agent
  bool operator==(const BootstrapArgs&) const = default;
};

// The subcommand "bootstrap-remote".
struct BootstrapRemote {
  BootstrapArgs args;
  bool operator==(const BootstrapRemote&) const = default;
};
using ProxyCommand = std::variant<BootstrapRemote>;

// The parsed command line; command is absent in the run mode.
struct Args {
  std::optional<ProxyCommand> command;
  RunArgs run;
  bool operator==(const Args&) const = default;
};

// The program's command definition: options, help texts, the subcommand and the checks on
// its values. The same object parses, prints the help and words the errors.
std::unique_ptr<CLI::App> build_proxy_command();

// Parses the arguments that follow the program's name. Gives Args, or how the process ends
// instead: the help text with status 0, or a usage error (message and usage line) with
// status 2. Writes nothing.
[[nodiscard]] base::command_line::Parsed<Args> parse_proxy_command_line(
    std::span<const std::string> args);

}  // namespace karvel::ssh_agent
