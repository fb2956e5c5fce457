/*
 * Builds the CLI11 definition of the karvel-ssh-agent command line and turns one parse of it into
 * Args. build_proxy_command puts the run options on the top-level app, adds the bootstrap-remote
 * subcommand, whose values go through the onboarding checks, and adds a help subcommand.
 * parse_proxy_command_line runs that app through base::command_line::parse and then reads the raw
 * option results back into RunArgs, and into BootstrapArgs only when the subcommand was given. The
 * option names used when registering and when reading back must match, because values are found
 * again by name on the same app object.
 */
#include "apps/karvel-ssh-agent/args.hpp"

#include <CLI/CLI.hpp>
#include <functional>

#include "apps/karvel-ssh-agent/onboarding_checks.hpp"

namespace karvel::ssh_agent {
namespace {

// Used both as the app's name and as the argv[0] that parse_proxy_command_line puts in front of
// the arguments.
constexpr const char* k_program = "karvel-ssh-agent";
constexpr const char* k_about = "SSH agent proxy requiring karveld approval";
// The same name registers the subcommand and finds it again after parsing, so both uses stay tied
// to this one constant.
constexpr const char* k_bootstrap = "bootstrap-remote";

constexpr const char* k_remote_host_hint_help =
    "Human-facing hostname this instance gates (OD-4). Fills the \"Remote host\" line and "
    "`SignatureIntent::SshAuth.remote_host` in sudo/login approval prompts, which the SSH "
    "agent wire cannot otherwise supply. Overrides the config file's `remote_host_hint`";

using Check = std::function<std::expected<void, std::string>(std::string_view)>;

// An option that takes one value and may be given once; values are read back raw from the
// option's results, so CLI11 converts nothing.
CLI::Option* single(CLI::App& app, const char* names, const char* value_name, const char* help) {
  // expected(1) takes exactly one value per occurrence, and the Throw policy makes a second
  // occurrence a parse error instead of silently keeping one of the two values.
  return app.add_option(names)
      ->description(help)
      ->type_name(value_name)
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
}

// A flag: no value (not even "--flag=value"), at most once.
CLI::Option* flag(CLI::App& app, const char* name, const char* help) {
  return app.add_flag(name)->description(help)->disable_flag_override()->multi_option_policy(
      CLI::MultiOptionPolicy::Throw);
}

// Refuses values that the onboarding material cannot carry safely; the help is unchanged.
CLI::Option* checked(CLI::Option* option, Check check) {
  // CLI11 treats an empty string from a validator as success and any other text as the error
  // message, so the reason from onboarding_checks becomes the usage error shown to the user.
  return option->check(CLI::Validator(
      [check = std::move(check)](std::string& value) {
        auto fits = check(value);
        return fits ? std::string() : std::move(fits).error();
      },
      ""));
}

// Gives nullopt when the option was not given, so a default_str default never appears here and the
// BootstrapArgs member initializers, built from the same k_default_* constants, stay in place.
// front() is the only value for the single-occurrence options.
[[nodiscard]] std::optional<std::string> value_of(const CLI::App& app, const char* name) {
  const CLI::Option* option = app.get_option(name);
  if (option->count() == 0 || option->results().empty()) return std::nullopt;
  return option->results().front();
}

// count() is at most 1 because flag() throws on a repeated flag.
bool flag_of(const CLI::App& app, const char* name) {
  return app.get_option(name)->count() > 0;
}

// Each name registered here must match the name read back in run_args_of.
void add_run_options(CLI::App& app) {
  single(app, "-c,--config", "CONFIG", "Path to config file (TOML, [ssh_agent] section)");
  single(app, "--socket-path", "SOCKET_PATH",
         "Unix socket path where this agent listens. Overrides the value from the config file");
  single(app, "--backing-agent", "BACKING_AGENT",
         "Path to the backing SSH agent socket. Overrides config file and SSH_AUTH_SOCK env var");
  single(app, "--karveld-socket", "KARVELD_SOCKET", "Path to the karveld socket");
  flag(app, "--always-require-approval",
       "Always require human approval (disable policy auto-approve for signing)");
  flag(app, "--ssh-auth-only",
       "Reject signing except complete SSH userauth requests (not host verification)");
  single(app, "--remote-host-hint", "REMOTE_HOST_HINT", k_remote_host_hint_help);
}

void add_bootstrap_subcommand(CLI::App& app) {
  CLI::App* sub = app.add_subcommand(
      k_bootstrap,
      "Render the onboarding artifacts (keys file, PAM stanza, runbook) for a remote host. "
      "RENDER-ONLY: this never connects to or executes anything on the remote host — it prints "
      "instructions for a human to run");
  checked(
      single(*sub, "--host", "HOST", "Host alias for the ~/.ssh/config block and runbook headings"),
      check_single_line)
      ->required();
  // Each occurrence takes one value, and TakeAll keeps every occurrence in order, so "--pubkey A
  // --pubkey B" yields results {A, B}. The validator runs on each value separately.
  checked(sub->add_option("--pubkey")
              ->description("OpenSSH single-line public key authorized to satisfy "
                            "pam_ssh_agent_auth on the remote host. Repeatable for multiple keys")
              ->type_name("PUBKEYS")
              ->expected(1)
              ->allow_extra_args(false)
              ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll),
          check_public_key_line)
      ->required();
  checked(single(*sub, "--pam-service", "PAM_SERVICE", "PAM service to gate on the remote host"),
          check_pam_service)
      ->default_str(std::string(k_default_pam_service));
  checked(single(*sub, "--keys-file", "KEYS_FILE",
                 "Path the remote host's pam_ssh_agent_auth keys file lives at"),
          check_script_path)
      ->default_str(std::string(k_default_keys_file));
  checked(single(*sub, "--pam-module-path", "PAM_MODULE_PATH",
                 "Absolute path to pam_ssh_agent_auth.so on the remote host"),
          check_script_path)
      ->default_str(std::string(k_default_pam_module_path));
  flag(*sub, "--no-pam-unix-fallback",
       "Drop the pam_unix.so password fallback so karvel becomes the ONLY sudo auth factor "
       "(OD-8 strict mode). Off by default — enabling it risks lockout if karveld/the phone is "
       "unavailable");
  // Unlike the other values this option has no default_str, so when it is absent it stays nullopt
  // and resolve_identity_agent picks the fallback.
  checked(single(*sub, "--identity-agent", "IDENTITY_AGENT",
                 "Local IdentityAgent socket this host's forwarding should point at. Should be a "
                 "SCOPED karvel-ssh-agent instance (OD-2). Defaults to the current "
                 "$SSH_AUTH_SOCK, or a placeholder if that is unset"),
          check_single_line);
}

// --host and --pubkey are required, so after a successful parse both have results. The pubkeys are
// taken straight from the option's results in command-line order.
BootstrapArgs bootstrap_args_of(const CLI::App& sub) {
  BootstrapArgs out;
  out.host = value_of(sub, "--host").value_or("");
  out.pubkeys = sub.get_option("--pubkey")->results();
  if (auto v = value_of(sub, "--pam-service")) out.pam_service = *v;
  if (auto v = value_of(sub, "--keys-file")) out.keys_file = *v;
  if (auto v = value_of(sub, "--pam-module-path")) out.pam_module_path = *v;
  out.no_pam_unix_fallback = flag_of(sub, "--no-pam-unix-fallback");
  out.identity_agent = value_of(sub, "--identity-agent");
  return out;
}

RunArgs run_args_of(const CLI::App& app) {
  RunArgs out;
  out.config = value_of(app, "--config");
  out.socket_path = value_of(app, "--socket-path");
  out.backing_agent = value_of(app, "--backing-agent");
  out.karveld_socket = value_of(app, "--karveld-socket");
  out.always_require_approval = flag_of(app, "--always-require-approval");
  out.ssh_auth_only = flag_of(app, "--ssh-auth-only");
  out.remote_host_hint = value_of(app, "--remote-host-hint");
  return out;
}

}  // namespace

// require_subcommand(0, 1) allows either no subcommand, which is run mode, or exactly one.
std::unique_ptr<CLI::App> build_proxy_command() {
  auto app = std::make_unique<CLI::App>(k_about, k_program);
  add_run_options(*app);
  add_bootstrap_subcommand(*app);
  base::command_line::add_help_subcommand(*app);
  app->require_subcommand(0, 1);
  return app;
}

// The app is rebuilt on every call, so no option counts or results carry over from an earlier
// parse.
base::command_line::Parsed<Args> parse_proxy_command_line(std::span<const std::string> args) {
  const std::unique_ptr<CLI::App> app = build_proxy_command();
  std::vector<std::string> argv{k_program};
  argv.insert(argv.end(), args.begin(), args.end());
  // A returned Exit means the process ends here (help or usage error); only when it is empty are
  // the option results read back.
  if (auto exit = base::command_line::parse(*app, argv)) return std::unexpected(std::move(*exit));

  Args out;
  out.run = run_args_of(*app);
  // parsed() is true only when bootstrap-remote appeared on the command line; otherwise command
  // stays empty and Args describes run mode.
  const CLI::App* sub = app->get_subcommand(k_bootstrap);
  if (sub->parsed()) out.command = BootstrapRemote{bootstrap_args_of(*sub)};
  return out;
}

}  // namespace karvel::ssh_agent
