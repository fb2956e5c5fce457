#pragma once
// The command line of karvel-cli: the top-level --socket option and fifteen commands, some
// of them groups with subcommands. Parsing fills Args, or says how the process ends instead
// (help on standard output with status 0, a usage error on standard error with status 2).

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "apps/karvel-cli/result.hpp"
#include "base/cli.hpp"
#include "base/uuid.hpp"

namespace karvel::cli {

inline constexpr std::string_view k_default_db_path = "/var/lib/karvel/audit.db";

struct Status {
  bool operator==(const Status&) const = default;
};
struct Inbox {
  bool operator==(const Inbox&) const = default;
};
struct Host {
  bool operator==(const Host&) const = default;
};
struct Approve {
  base::Uuid request_id;
  bool operator==(const Approve&) const = default;
};
struct Deny {
  base::Uuid request_id;
  bool operator==(const Deny&) const = default;
};
struct Cancel {
  base::Uuid request_id;
  std::optional<std::string> reason;
  bool own = false;
  bool operator==(const Cancel&) const = default;
};
struct List {
  bool pending = false;
  bool operator==(const List&) const = default;
};

struct AuditList {
  std::optional<std::string> category;
  std::optional<std::string> since;
  std::uint32_t limit = 50;
  std::string db_path{k_default_db_path};
  bool operator==(const AuditList&) const = default;
};
struct AuditShow {
  base::Uuid request_id;
  std::string db_path{k_default_db_path};
  bool operator==(const AuditShow&) const = default;
};
struct AuditExport {
  std::string format = "csv";
  std::optional<std::string> since;
  std::string db_path{k_default_db_path};
  bool operator==(const AuditExport&) const = default;
};
using AuditCommand = std::variant<AuditList, AuditShow, AuditExport>;
struct Audit {
  AuditCommand command;
  bool operator==(const Audit&) const = default;
};

struct PolicyTest {
  std::string category;
  std::vector<std::string> context;  // KEY=VALUE texts in command-line order
  bool operator==(const PolicyTest&) const = default;
};
using PolicyCommand = std::variant<PolicyTest>;
struct Policy {
  PolicyCommand command;
  bool operator==(const Policy&) const = default;
};

struct Request {
  std::string category = "Sudo";
  std::string title;
  std::string body;
  std::uint32_t timeout = 120;
  bool wait_until_decided = false;
  bool operator==(const Request&) const = default;
};
struct Reload {
  bool operator==(const Reload&) const = default;
};

struct PairDevice {
  std::string config = "/etc/karvel/karveld.toml";
  std::string name = "phone";
  std::uint64_t ttl = 600;
  std::optional<std::string> db_path;
  std::optional<std::string> url;
  bool no_qr = false;
  std::optional<std::string> link_host;
  bool operator==(const PairDevice&) const = default;
};
struct PairWalletconnect {
  bool operator==(const PairWalletconnect&) const = default;
};
using PairCommand = std::variant<PairDevice, PairWalletconnect>;
struct Pair {
  PairCommand command;
  bool operator==(const Pair&) const = default;
};

struct KeysExportSsh {
  base::Uuid key_id;
  std::string db_path{k_default_db_path};
  bool operator==(const KeysExportSsh&) const = default;
};
struct KeysList {
  std::optional<base::Uuid> device;
  std::string db_path{k_default_db_path};
  bool operator==(const KeysList&) const = default;
};
struct KeysRevoke {
  base::Uuid key_id;
  bool operator==(const KeysRevoke&) const = default;
};
using KeysCommand = std::variant<KeysExportSsh, KeysList, KeysRevoke>;
struct Keys {
  KeysCommand command;
  bool operator==(const Keys&) const = default;
};

struct SshAdd {
  std::string target;
  std::optional<std::string> name;
  std::uint16_t port = 22;
  std::optional<base::Uuid> key;
  std::string db_path{k_default_db_path};
  std::optional<std::string> manager_socket;
  bool operator==(const SshAdd&) const = default;
};
using SshCommand = std::variant<SshAdd>;
struct Ssh {
  SshCommand command;
  bool operator==(const Ssh&) const = default;
};

struct Fido2Enroll {
  std::string credentials_path = "/etc/karvel/fido2-credentials.json";
  std::optional<std::string> user;
  bool operator==(const Fido2Enroll&) const = default;
};
using Fido2Command = std::variant<Fido2Enroll>;
struct Fido2 {
  Fido2Command command;
  bool operator==(const Fido2&) const = default;
};

// One variant per top-level command, in the order of the help text.
using Command = std::variant<Status, Inbox, Host, Approve, Deny, Cancel, List, Audit, Policy,
                             Request, Reload, Pair, Keys, Ssh, Fido2>;

// The parsed command line.
struct Args {
  std::string socket = "/run/karvel/karveld.sock";
  Command command;
  bool operator==(const Args&) const = default;
};

// The program's declaration: root, --socket, the commands with their options and help texts.
std::unique_ptr<CLI::App> build_cli();

// Parses the arguments that follow the program's name. Gives Args, or how the process ends
// instead: help text (status 0), a usage error or the help of a command given without any
// argument (status 2). Writes nothing.
std::expected<Args, base::cli::Exit> parse_command_line(std::span<const std::string> args);

// Splits one --ctx entry at its first "=" into key and value; nothing is trimmed. Fails with
// "context entry {:?} must be KEY=VALUE" when there is no "=".
Result<std::pair<std::string, std::string>> parse_context_pairs(std::string_view entry);

}  // namespace karvel::cli
