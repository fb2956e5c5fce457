#pragma once
// The command line of karvel-ssh-agent: the run options and the bootstrap-remote subcommand.

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace karvel::ssh_agent {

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

struct BootstrapArgs {
  std::string host;
  std::vector<std::string> pubkeys;
  std::string pam_service = "sudo";
  std::string keys_file = "/etc/security/karvel_authorized_keys";
  std::string pam_module_path = "/usr/lib/security/pam_ssh_agent_auth.so";
  bool no_pam_unix_fallback = false;
  std::optional<std::string> identity_agent;
  bool operator==(const BootstrapArgs&) const = default;
};

struct BootstrapRemote {
  BootstrapArgs args;
  bool operator==(const BootstrapRemote&) const = default;
};
using ProxyCommand = std::variant<BootstrapRemote>;

struct Args {
  std::optional<ProxyCommand> command;  // absent in the run mode
  RunArgs run;
  bool operator==(const Args&) const = default;
};

// What parsing decided: the arguments, or that the process ends now with exit_code (2 after a
// usage error written to stderr, 0 after help written to stdout).
struct ParsedArgs {
  std::optional<Args> args;
  int exit_code = 0;
};

// Parses argv (argv[0] is the program name and is skipped). Writes help and usage errors to
// the given streams.
ParsedArgs parse_proxy_args(int argc, const char* const* argv);

}  // namespace karvel::ssh_agent
