#include "apps/karvel-cli/args.hpp"

#include <CLI/CLI.hpp>
#include <charconv>
#include <limits>

#include "base/utf8.hpp"
#include "base/value_text.hpp"

namespace karvel::cli {
namespace {

constexpr const char* k_program = "karvel-cli";
constexpr const char* k_socket = "--socket";

// The groups that need a subcommand; given alone they print their help as an error.
constexpr std::string_view k_groups[] = {"audit", "policy", "pair", "keys", "ssh", "fido2"};

// A decimal number of at most max, digits only: no sign, blank, base prefix or exponent.
std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max) {
  if (text.empty() || text.size() > 20) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value > max) return std::nullopt;
  return value;
}

// The textual UUID forms: hyphenated, 32 digits, in braces, or as a URN; either case.
std::optional<base::Uuid> parse_uuid(std::string_view text) {
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
  } else if (text.size() == 45 &&
             (text.starts_with("urn:uuid:") || text.starts_with("URN:UUID:"))) {
    text = text.substr(9);
  }
  return base::Uuid::parse(text);
}

CLI::Validator number_check(std::uint64_t max) {
  return CLI::Validator(
      [max](std::string& value) -> std::string {
        if (parse_decimal(value, max)) return "";
        return "invalid value '" + value + "': expected a decimal number from 0 to " +
               std::to_string(max);
      },
      "");
}

CLI::Validator uuid_check() {
  return CLI::Validator(
      [](std::string& value) -> std::string {
        if (parse_uuid(value)) return "";
        return "invalid value '" + value + "': expected a UUID";
      },
      "");
}

// An option that takes one value and may be given once; values are kept as texts and
// converted after parsing, so CLI11 converts nothing.
CLI::Option* single(CLI::App& app, const char* name, const char* value_name,
                    const char* help = "") {
  return app.add_option(name)
      ->description(help)
      ->type_name(value_name)
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
}

CLI::Option* with_default(CLI::Option* option, std::string_view value) {
  return option->default_str(std::string(value));
}

// A required positional argument.
CLI::Option* positional(CLI::App& app, const char* id, const char* value_name,
                        const char* help = "") {
  return app.add_option(id)->description(help)->type_name(value_name)->expected(1)->required();
}

CLI::Option* flag(CLI::App& app, const char* name, const char* help) {
  return app.add_flag(name)->description(help)->disable_flag_override()->multi_option_policy(
      CLI::MultiOptionPolicy::Throw);
}

CLI::App* group(CLI::App& parent, const char* name, const char* about) {
  CLI::App* sub = parent.add_subcommand(name, about);
  sub->require_subcommand(1);
  return sub;
}

void add_db_path(CLI::App& app, const char* help) {
  with_default(single(app, "--db-path", "DB_PATH", help), k_default_db_path);
}

void add_audit(CLI::App& root) {
  CLI::App* audit = group(root, "audit", "Audit log operations");
  CLI::App* list = audit->add_subcommand("list", "Query the audit log");
  single(*list, "--category", "CATEGORY");
  single(*list, "--since", "SINCE");
  with_default(single(*list, "--limit", "LIMIT"), "50")->check(number_check(0xffffffffu));
  add_db_path(*list, "Path to the audit SQLite database");
  CLI::App* show = audit->add_subcommand("show", "Show full detail for a session");
  positional(*show, "request_id", "REQUEST_ID", "Request ID to show")->check(uuid_check());
  add_db_path(*show, "Path to the audit SQLite database");
  CLI::App* exp = audit->add_subcommand("export", "Export audit log");
  with_default(single(*exp, "--format", "FORMAT"), "csv");
  single(*exp, "--since", "SINCE");
  add_db_path(*exp, "Path to the audit SQLite database");
}

void add_policy(CLI::App& root) {
  CLI::App* policy = group(root, "policy", "Policy operations");
  CLI::App* test =
      policy->add_subcommand("test", "Test a request against the configured policy rules");
  positional(*test, "category", "CATEGORY",
             "Category to test (SshSigning, SshAuth, Sudo, CryptoSign, AgentTool, Manual)");
  test->add_option("--ctx")
      ->description("Additional context as key=value pairs")
      ->type_name("KEY=VALUE")
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

void add_request(CLI::App& root) {
  CLI::App* request = root.add_subcommand(
      "request",
      "Submit an approval request and block until the operator decides. Useful for testing the "
      "phone approval path end-to-end without PAM");
  with_default(single(*request, "--category", "CATEGORY",
                      "Category: SshSigning, SshAuth, Sudo, CryptoSign, AgentTool, Manual"),
               "Sudo");
  single(*request, "--title", "TITLE", "Short title shown on the phone")->required();
  with_default(single(*request, "--body", "BODY", "Longer body / details"), "");
  with_default(single(*request, "--timeout", "TIMEOUT", "Seconds before the daemon auto-denies"),
               "120")
      ->check(number_check(0xffffffffu));
  flag(*request, "--wait-until-decided",
       "Keep this request pending until decided or this caller disconnects");
}

void add_pair(CLI::App& root) {
  CLI::App* pair = group(root, "pair", "Pairing operations");
  CLI::App* device = pair->add_subcommand(
      "device",
      "Enroll a mobile device: mint a single-use enrollment secret and print a `karvel://enroll` "
      "QR/URI for the karvel app to scan");
  with_default(single(*device, "--config", "CONFIG",
                      "karveld config file to read public_url, ntfy settings, and db path from"),
               "/etc/karvel/karveld.toml");
  with_default(single(*device, "--name", "NAME", "Friendly device name recorded at enrollment"),
               "phone");
  with_default(single(*device, "--ttl", "TTL", "Seconds the enrollment secret remains valid"),
               "600")
      ->check(number_check(std::numeric_limits<std::uint64_t>::max()));
  single(*device, "--db-path", "DB_PATH",
         "Override the audit DB path (default: [database].path from config)");
  single(*device, "--url", "URL",
         "Override the base URL the phone connects to (default: [daemon.http].public_url)");
  flag(*device, "--no-qr", "Print only the URI, no terminal QR code");
  single(*device, "--link-host", "LINK_HOST",
         "Host of a (not-yet-deployed) invite-link shortener, for printing the shareable "
         "`https://<link_host>/i/<code>` form of the invite alongside the `karvel://invite` deep "
         "link. Omit to skip printing it — the deep link and its QR are enough to pair");
  pair->add_subcommand("walletconnect", "Initiate WalletConnect pairing");
}

void add_keys(CLI::App& root) {
  CLI::App* keys = group(root, "keys", "Signing-key directory operations (key-directory MVP)");
  CLI::App* exp = keys->add_subcommand(
      "export-ssh", "Export an active phone/YubiKey workload key as an OpenSSH public key");
  positional(*exp, "key_id", "KEY_ID")->check(uuid_check());
  with_default(single(*exp, "--db-path", "DB_PATH"), k_default_db_path);
  CLI::App* list = keys->add_subcommand(
      "list",
      "List registered signing keys (a YubiKey or other non-device-identity key a phone has "
      "vouched for), read directly from the daemon's SQLite database — mirrors `audit list`");
  single(*list, "--device", "DEVICE", "Filter to one device's keys")->check(uuid_check());
  add_db_path(*list, "Path to the daemon SQLite database");
  CLI::App* revoke = keys->add_subcommand("revoke", "Revoke a signing key");
  positional(*revoke, "key_id", "KEY_ID", "Key ID to revoke")->check(uuid_check());
}

void add_ssh(CLI::App& root) {
  CLI::App* ssh = group(root, "ssh", "Phone-key SSH sign-in setup");
  CLI::App* add = ssh->add_subcommand(
      "add",
      "Let a phone or YubiKey key sign in to USER@HOST from this machine. The phone approves "
      "first; then the key is installed using your existing ssh access and the SSH auth manager "
      "is set up");
  positional(*add, "target", "TARGET", "The server, as USER@HOST");
  single(*add, "--name", "NAME", "The name to use with ssh (default: the host's first label)");
  with_default(single(*add, "--port", "PORT"), "22")->check(number_check(0xffff));
  single(*add, "--key", "KEY",
         "Key id from `karvel-cli keys list`, when more than one could be used")
      ->check(uuid_check());
  add_db_path(*add, "Path to the daemon SQLite database");
  single(*add, "--manager-socket", "MANAGER_SOCKET",
         "The SSH auth manager's socket (default: $XDG_RUNTIME_DIR/karvel/manager.sock)");
}

void add_fido2(CLI::App& root) {
  CLI::App* fido2 = group(root, "fido2", "Native FIDO2 broker-factor operations (enrollment)");
  CLI::App* enroll = fido2->add_subcommand(
      "enroll",
      "Enroll a FIDO2 authenticator as a local broker factor: mint an ES256 credential (rp "
      "\"karvel-local\", user = the local username) and append it to the credential store "
      "referenced by `broker.toml`'s `credentials_path`. Requires a physical touch on the token");
  with_default(single(*enroll, "--credentials-path", "CREDENTIALS_PATH",
                      "Where to store (append) the enrolled credential. Point `broker.toml`'s "
                      "`fido2` factor `credentials_path` at this same file"),
               "/etc/karvel/fido2-credentials.json");
  single(*enroll, "--user", "USER",
         "The local username the credential belongs to (defaults to $SUDO_USER, then $USER)");
}

void build_commands(CLI::App& root) {
  root.add_subcommand("status", "Show daemon health and pending sessions");
  root.add_subcommand("inbox", "List canonical requests eligible for trusted local decisions");
  root.add_subcommand("host", "Read public daemon identity from the trusted local socket");
  CLI::App* approve = root.add_subcommand("approve", "Manually approve a pending request");
  positional(*approve, "request_id", "REQUEST_ID", "Request ID to approve")->check(uuid_check());
  CLI::App* deny = root.add_subcommand("deny", "Manually deny a pending request");
  positional(*deny, "request_id", "REQUEST_ID", "Request ID to deny")->check(uuid_check());
  CLI::App* cancel = root.add_subcommand("cancel", "Cancel a pending request (admin)");
  positional(*cancel, "request_id", "REQUEST_ID", "Request ID to cancel")->check(uuid_check());
  single(*cancel, "--reason", "REASON", "Optional reason for cancellation");
  flag(*cancel, "--own", "Withdraw a request created by your uid, including after daemon restart");
  CLI::App* list = root.add_subcommand("list", "List sessions");
  flag(*list, "--pending", "Show only pending sessions");
  add_audit(root);
  add_policy(root);
  add_request(root);
  root.add_subcommand("reload", "Signal the daemon to reload its configuration");
  add_pair(root);
  add_keys(root);
  add_ssh(root);
  add_fido2(root);
}

// --- Reading the matches back ------------------------------------------------------------

std::optional<std::string> value_of(const CLI::App& app, const char* name) {
  const CLI::Option* option = app.get_option(name);
  if (option->count() == 0 || option->results().empty()) return std::nullopt;
  return option->results().front();
}

std::string text_of(const CLI::App& app, const char* name, std::string_view fallback) {
  return value_of(app, name).value_or(std::string(fallback));
}

bool flag_of(const CLI::App& app, const char* name) {
  return app.get_option(name)->count() > 0;
}

// The validators have checked every number and UUID already.
std::uint64_t number_of(const CLI::App& app, const char* name, std::uint64_t fallback) {
  auto text = value_of(app, name);
  if (!text) return fallback;
  return parse_decimal(*text, std::numeric_limits<std::uint64_t>::max()).value_or(fallback);
}

std::optional<base::Uuid> uuid_of(const CLI::App& app, const char* name) {
  auto text = value_of(app, name);
  if (!text) return std::nullopt;
  return parse_uuid(*text);
}

const CLI::App* chosen(const CLI::App& app) {
  const auto subs = app.get_subcommands();
  return subs.empty() ? nullptr : subs.front();
}

Audit audit_of(const CLI::App& sub) {
  const std::string name = sub.get_name();
  if (name == "list") {
    return {AuditList{value_of(sub, "--category"), value_of(sub, "--since"),
                      static_cast<std::uint32_t>(number_of(sub, "--limit", 50)),
                      text_of(sub, "--db-path", k_default_db_path)}};
  }
  if (name == "show") {
    return {AuditShow{*uuid_of(sub, "request_id"), text_of(sub, "--db-path", k_default_db_path)}};
  }
  return {AuditExport{text_of(sub, "--format", "csv"), value_of(sub, "--since"),
                      text_of(sub, "--db-path", k_default_db_path)}};
}

Pair pair_of(const CLI::App& sub) {
  if (sub.get_name() == "walletconnect") return {PairWalletconnect{}};
  PairDevice out;
  out.config = text_of(sub, "--config", out.config);
  out.name = text_of(sub, "--name", out.name);
  out.ttl = number_of(sub, "--ttl", out.ttl);
  out.db_path = value_of(sub, "--db-path");
  out.url = value_of(sub, "--url");
  out.no_qr = flag_of(sub, "--no-qr");
  out.link_host = value_of(sub, "--link-host");
  return {out};
}

Keys keys_of(const CLI::App& sub) {
  const std::string name = sub.get_name();
  if (name == "export-ssh") {
    return {KeysExportSsh{*uuid_of(sub, "key_id"), text_of(sub, "--db-path", k_default_db_path)}};
  }
  if (name == "list") {
    return {KeysList{uuid_of(sub, "--device"), text_of(sub, "--db-path", k_default_db_path)}};
  }
  return {KeysRevoke{*uuid_of(sub, "key_id")}};
}

Command command_of(const CLI::App& sub) {
  const std::string name = sub.get_name();
  if (name == "status") return Status{};
  if (name == "inbox") return Inbox{};
  if (name == "host") return Host{};
  if (name == "approve") return Approve{*uuid_of(sub, "request_id")};
  if (name == "deny") return Deny{*uuid_of(sub, "request_id")};
  if (name == "cancel") {
    return Cancel{*uuid_of(sub, "request_id"), value_of(sub, "--reason"), flag_of(sub, "--own")};
  }
  if (name == "list") return List{flag_of(sub, "--pending")};
  if (name == "audit") return audit_of(*chosen(sub));
  if (name == "policy") {
    const CLI::App& test = *chosen(sub);
    return Policy{PolicyTest{*value_of(test, "category"), test.get_option("--ctx")->results()}};
  }
  if (name == "request") {
    Request out;
    out.category = text_of(sub, "--category", out.category);
    out.title = text_of(sub, "--title", "");
    out.body = text_of(sub, "--body", "");
    out.timeout = static_cast<std::uint32_t>(number_of(sub, "--timeout", out.timeout));
    out.wait_until_decided = flag_of(sub, "--wait-until-decided");
    return out;
  }
  if (name == "reload") return Reload{};
  if (name == "pair") return pair_of(*chosen(sub));
  if (name == "keys") return keys_of(*chosen(sub));
  if (name == "ssh") {
    const CLI::App& add = *chosen(sub);
    SshAdd out;
    out.target = *value_of(add, "target");
    out.name = value_of(add, "--name");
    out.port = static_cast<std::uint16_t>(number_of(add, "--port", 22));
    out.key = uuid_of(add, "--key");
    out.db_path = text_of(add, "--db-path", k_default_db_path);
    out.manager_socket = value_of(add, "--manager-socket");
    return Ssh{out};
  }
  const CLI::App& enroll = *chosen(sub);
  return Fido2{Fido2Enroll{text_of(enroll, "--credentials-path", Fido2Enroll{}.credentials_path),
                           value_of(enroll, "--user")}};
}

// Where the root's options end: the index of the command name (or args.size()).
std::size_t command_index(std::span<const std::string> args) {
  std::size_t i = 0;
  while (i < args.size()) {
    if (args[i] == k_socket) {
      i += 2;
    } else if (args[i].starts_with(std::string(k_socket) + "=")) {
      i += 1;
    } else {
      break;
    }
  }
  return i;
}

CLI::App* group_named(CLI::App& root, std::string_view name) {
  for (std::string_view group : k_groups) {
    if (group == name) return root.get_subcommand(std::string(name));
  }
  return nullptr;
}

// The command that was given no arguments at all, when it is the root or a group: its help
// then goes to standard error with the usage status.
const CLI::App* bare_group(CLI::App& root, std::span<const std::string> args) {
  if (args.empty()) return &root;
  const std::size_t i = command_index(args);
  if (i + 1 != args.size()) return nullptr;
  return group_named(root, args[i]);
}

// A command name that the root or a group does not know (CLI11 would only say that a
// subcommand is required).
std::optional<std::string> unknown_command(CLI::App& root, std::span<const std::string> args) {
  auto known = [](const CLI::App& app, const std::string& word) {
    return word.starts_with("-") ||
           !app.get_subcommands([&](const CLI::App* sub) { return sub->get_name() == word; })
                .empty();
  };
  const std::size_t i = command_index(args);
  if (i >= args.size()) return std::nullopt;
  if (!known(root, args[i])) return args[i];
  const CLI::App* group = group_named(root, args[i]);
  if (group && i + 1 < args.size() && !known(*group, args[i + 1])) return args[i + 1];
  return std::nullopt;
}

}  // namespace

std::unique_ptr<CLI::App> build_cli() {
  auto app = std::make_unique<CLI::App>("karvel CLI client", k_program);
  with_default(single(*app, k_socket, "SOCKET", "Path to the karveld Unix socket"),
               "/run/karvel/karveld.sock");
  build_commands(*app);
  for (std::string_view name : k_groups) {
    base::cli::add_help_subcommand(*app->get_subcommand(std::string(name)));
  }
  base::cli::add_help_subcommand(*app);
  app->require_subcommand(1);
  return app;
}

std::expected<Args, base::cli::Exit> parse_command_line(std::span<const std::string> args) {
  const std::unique_ptr<CLI::App> app = build_cli();
  for (const std::string& arg : args) {
    if (!base::is_utf8(
            base::ByteView(reinterpret_cast<const std::uint8_t*>(arg.data()), arg.size()))) {
      return std::unexpected(
          base::cli::usage_error(*app, "invalid UTF-8 was detected in one or more arguments"));
    }
  }
  if (const CLI::App* bare = bare_group(*app, args)) {
    std::string name =
        bare == app.get() ? k_program : std::string(k_program) + " " + bare->get_name();
    return std::unexpected(
        base::cli::Exit{base::cli::k_usage_status,
                        bare->get_formatter()->make_help(bare, name, CLI::AppFormatMode::Normal)});
  }
  if (auto word = unknown_command(*app, args)) {
    return std::unexpected(base::cli::usage_error(*app, "unrecognized subcommand '" + *word + "'"));
  }
  std::vector<std::string> argv{k_program};
  argv.insert(argv.end(), args.begin(), args.end());
  if (auto exit = base::cli::parse(*app, argv)) return std::unexpected(std::move(*exit));

  Args out;
  out.socket = text_of(*app, k_socket, out.socket);
  const CLI::App* sub = chosen(*app);
  if (!sub) {
    return std::unexpected(
        base::cli::usage_error(*app, "a subcommand is required but one was not provided"));
  }
  out.command = command_of(*sub);
  return out;
}

Result<std::pair<std::string, std::string>> parse_context_pairs(std::string_view entry) {
  const std::size_t eq = entry.find('=');
  if (eq == std::string_view::npos) {
    return std::unexpected("context entry " + base::debug_quote(entry) + " must be KEY=VALUE");
  }
  return std::pair{std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1))};
}

}  // namespace karvel::cli
