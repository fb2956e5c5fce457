/*
 * Builds a CLI11 parser for karvel-ssh-agent, parses argv into Args, and turns help requests and
 * parse errors into an exit code with no arguments. Top-level options fill args.run; the
 * bootstrap-remote subcommand fills a separate BootstrapArgs that becomes args.command only when
 * that subcommand was given. A help subcommand prints the top-level help or the bootstrap-remote
 * help depending on its first extra word. Options registered through once() may appear at most
 * once, while --pubkey collects every occurrence.
 */
#include "ssh-agent/args.hpp"

#include <iostream>

#include <CLI/CLI.hpp>

namespace karvel::ssh_agent {
namespace {

constexpr const char* k_remote_host_hint_help =
    "Human-facing hostname this instance gates (OD-4). Fills the \"Remote host\" line and "
    "`SignatureIntent::SshAuth.remote_host` in sudo/login approval prompts, which the SSH "
    "agent wire cannot otherwise supply. Overrides the config file's `remote_host_hint`";

// The Throw policy makes a repeated option a CLI11 parse error, caught below with exit code 2;
// value_name sets the placeholder shown in help. Returns the same option so calls can chain
// required() or capture_default_str().
CLI::Option* once(CLI::Option* option, const char* value_name = nullptr) {
  option->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  if (value_name) option->type_name(value_name);
  return option;
}

}  // namespace

ParsedArgs parse_proxy_args(int argc, const char* const* argv) {
  Args args;
  BootstrapArgs boot;
  // run is a reference into args, so options bound below write straight into the returned value;
  // boot stays apart and is moved in only for the subcommand.
  RunArgs& run = args.run;

  CLI::App app{"SSH agent proxy requiring karveld approval", "karvel-ssh-agent"};
  app.set_help_flag("-h,--help", "Print help");
  once(app.add_option("-c,--config", run.config,
                            "Path to config file (TOML, [ssh_agent] section)"), "CONFIG");
  once(app.add_option("--socket-path", run.socket_path,
                            "Unix socket path where this agent listens. Overrides the value "
                            "from the config file"), "SOCKET_PATH");
  once(app.add_option("--backing-agent", run.backing_agent,
                            "Path to the backing SSH agent socket. Overrides config file and "
                            "SSH_AUTH_SOCK env var"), "BACKING_AGENT");
  once(app.add_option("--karveld-socket", run.karveld_socket, "Path to the karveld socket"),
             "KARVELD_SOCKET");
  // Flags also go through once(), so giving the same flag twice is a parse error rather than a
  // no-op.
  once(app.add_flag("--always-require-approval", run.always_require_approval,
                          "Always require human approval (disable policy auto-approve for "
                          "signing)"));
  once(app.add_flag("--ssh-auth-only", run.ssh_auth_only,
                          "Reject signing except complete SSH userauth requests (not host "
                          "verification)"));
  once(app.add_option("--remote-host-hint", run.remote_host_hint, k_remote_host_hint_help),
             "REMOTE_HOST_HINT");

  CLI::App* sub = app.add_subcommand(
      "bootstrap-remote",
      "Render the onboarding artifacts (keys file, PAM stanza, runbook) for a remote host. "
      "RENDER-ONLY: this never connects to or executes anything on the remote host — it prints "
      "instructions for a human to run");
  sub->set_help_flag("-h,--help", "Print help");
  // required() is enforced only when bootstrap-remote appears on the command line; a plain run
  // needs no --host.
  once(sub->add_option("--host", boot.host,
                             "Host alias for the ~/.ssh/config block and runbook headings"),
             "HOST")->required();
  // --pubkey skips once(): TakeAll keeps every occurrence in order, and allow_extra_args(false)
  // makes each occurrence take a single value.
  sub->add_option("--pubkey", boot.pubkeys,
                  "OpenSSH single-line public key authorized to satisfy pam_ssh_agent_auth on "
                  "the remote host. Repeatable for multiple keys")
      ->type_name("PUBKEYS")
      ->required()
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  // capture_default_str records the initial field value from BootstrapArgs so help shows it as the
  // default; the same holds for the next two options.
  once(sub->add_option("--pam-service", boot.pam_service,
                             "PAM service to gate on the remote host"), "PAM_SERVICE")
      ->capture_default_str();
  once(sub->add_option("--keys-file", boot.keys_file,
                             "Path the remote host's pam_ssh_agent_auth keys file lives at"),
             "KEYS_FILE")
      ->capture_default_str();
  once(sub->add_option("--pam-module-path", boot.pam_module_path,
                             "Absolute path to pam_ssh_agent_auth.so on the remote host"),
             "PAM_MODULE_PATH")
      ->capture_default_str();
  once(sub->add_flag("--no-pam-unix-fallback", boot.no_pam_unix_fallback,
                           "Drop the pam_unix.so password fallback so karvel becomes the ONLY "
                           "sudo auth factor (OD-8 strict mode). Off by default — enabling it "
                           "risks lockout if karveld/the phone is unavailable"));
  // Stays nullopt when absent; this parser fills in no default.
  once(sub->add_option("--identity-agent", boot.identity_agent,
                             "Local IdentityAgent socket this host's forwarding should point "
                             "at. Should be a SCOPED karvel-ssh-agent instance (OD-2). Defaults "
                             "to the current $SSH_AUTH_SOCK, or a placeholder if that is unset"),
             "IDENTITY_AGENT");
  // help is an ordinary subcommand; allow_extras lets it take a following word, such as a
  // subcommand name, without a parse error.
  CLI::App* help = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  help->allow_extras();

  try {
    // CLI11 reports -h/--help by throwing CallForHelp and other problems by throwing ParseError
    // subclasses; both end parsing here with no Args returned.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    // With bootstrap-remote already seen, as in `bootstrap-remote -h`, the subcommand help is
    // printed; otherwise the top-level help. Exit code 0.
    std::cout << (sub->parsed() ? sub->help() : app.help());
    return {std::nullopt, 0};
  } catch (const CLI::ParseError& e) {
    // Exit code 2 with a usage line on stderr; the empty args tells the caller to exit without
    // running.
    std::cerr << "error: " << e.what() << "\n\nUsage: karvel-ssh-agent [OPTIONS] [COMMAND]\n\n"
              << "For more information, try '--help'.\n";
    return {std::nullopt, 2};
  }
  // Example: `help bootstrap-remote` prints the subcommand help, while `help` alone or followed by
  // any other word prints the top-level help.
  if (help->parsed()) {
    auto extras = help->remaining();
    std::cout << (!extras.empty() && extras.front() == "bootstrap-remote" ? sub->help() : app.help());
    return {std::nullopt, 0};
  }
  // Without the subcommand, command stays nullopt, which marks run mode; the run options are
  // returned in both cases.
  if (sub->parsed()) args.command = BootstrapRemote{std::move(boot)};
  return {std::move(args), 0};
}

}  // namespace karvel::ssh_agent
