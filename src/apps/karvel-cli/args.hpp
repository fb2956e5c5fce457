#pragma once
// The command line of karvel-cli: the top-level --socket option and the commands of the
// table (command_table.cpp). Parsing binds the chosen command's arguments, or says how the
// process ends instead (help on standard output with status 0, a usage error on standard
// error with status 2). The argument structs below are those the commands' implementations
// take; a field's initial value is the option's default.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "apps/karvel-cli/command.hpp"
#include "apps/karvel-cli/result.hpp"
#include "base/command_line.hpp"
#include "base/uuid.hpp"

namespace karvel::cli {

inline constexpr std::string_view k_default_db_path = "/var/lib/karvel/audit.db";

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

struct PolicyTest {
  std::string category;
  std::vector<std::string> context;  // KEY=VALUE texts in command-line order
  bool operator==(const PolicyTest&) const = default;
};

struct Request {
  std::string category = "Sudo";
  std::string title;
  std::string body;
  std::uint32_t timeout = 120;
  bool wait_until_decided = false;
  bool operator==(const Request&) const = default;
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

struct SshAdd {
  std::string target;
  std::optional<std::string> name;
  std::uint16_t port = 22;
  std::optional<base::Uuid> key;
  std::string db_path{k_default_db_path};
  std::optional<std::string> manager_socket;
  bool operator==(const SshAdd&) const = default;
};

struct Fido2Enroll {
  std::string credentials_path = "/etc/karvel/fido2-credentials.json";
  std::optional<std::string> user;
  bool operator==(const Fido2Enroll&) const = default;
};

// The parsed command line: the chosen command (its name in the table, "audit list"), what
// every command is given, and the command bound to its arguments.
struct Invocation {
  std::string command;
  Context context;
  std::unique_ptr<BoundCommand> bound;
};

// The program's parser: root, --socket, the table's commands with their options and help
// texts. Each command's arguments are bound into bound[i] for the i-th command of the table;
// context receives --socket.
std::unique_ptr<CLI::App> build_cli(Context& context,
                                    std::vector<std::unique_ptr<BoundCommand>>& bound);

// Parses the arguments that follow the program's name. Gives the Invocation, or how the
// process ends instead: help text (status 0), a usage error or the help of a command given
// without any argument (status 2). Writes nothing.
[[nodiscard]] base::command_line::Parsed<Invocation> parse_command_line(
    std::span<const std::string> args);

// Splits one --ctx entry at its first "=" into key and value; nothing is trimmed. Fails with
// "context entry {:?} must be KEY=VALUE" when there is no "=".
[[nodiscard]] Result<std::pair<std::string, std::string>> parse_context_pairs(
    std::string_view entry);

}  // namespace karvel::cli
