#pragma once
// What the connecting process says it is doing: read from its environment (KARVEL_SSH_KIND,
// KARVEL_SSH_COMMAND, KARVEL_SSH_SOURCE, KARVEL_SSH_REASON) under /proc, with its ssh
// command line and executable path as fallbacks, never from this process's own environment.
// It is shown to the operator for information only; nothing decides on it.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/json.hpp"
#include "sshagent/classify.hpp"

namespace karvel::sshagent {

// The caller's own statement about the connection. Every text may be empty.
struct CallerContext {
  std::string kind;                         // "tunnel", "command", "session", or empty when unknown
  std::string command;                      // the command the caller intends to run
  std::string source;                       // the caller's statement, else its executable's path
  std::string reason;                       // why, as the caller states it
  std::optional<std::string> operation_id;  // set only by programs that embed the proxy
  std::optional<std::int32_t> peer_pid;     // as the socket's peer credentials gave it
  bool operator==(const CallerContext&) const = default;
};

// Context key of the caller tag and its fixed provenance value.
inline constexpr std::string_view k_caller_tag_key = "karvel.ssh_caller.v1";
inline constexpr std::string_view k_caller_provenance = "caller_supplied_display_only";

// Largest environ or cmdline file read; a larger one counts as unreadable.
inline constexpr std::size_t k_max_proc_file = 131072;
// Longest environment value taken; a longer one is skipped.
inline constexpr std::size_t k_max_caller_value = 4096;

// The peer pid of a connected Unix socket (SO_PEERCRED); nullopt when it cannot be read.
[[nodiscard]] std::optional<std::int32_t> socket_peer_pid(int fd);

// Reads the context of process pid under proc_root. Never fails: a missing process or an
// unreadable, oversized or odd file leaves the affected fields empty. A pid of 0 or below,
// or none, gives an empty context that still carries the pid.
CallerContext read_caller_ssh_context(std::optional<std::int32_t> pid,
                                      const std::filesystem::path& proc_root = "/proc");

// The NUL-separated entries of a /proc file, in order, leaving out empty entries and entries
// that are not valid UTF-8. A last entry without a NUL terminator is kept.
std::vector<std::string> split_environ_entries(base::ByteView bytes);

// Kind and command read from an ssh command line (argv[0] first). nullopt when the first
// entry's last path component is not "ssh" or there is no entry.
struct SshCommandLine {
  std::string kind;  // "tunnel", "command" or "session"
  std::string command;
  bool operator==(const SshCommandLine&) const = default;
};
[[nodiscard]] std::optional<SshCommandLine> analyse_ssh_command_line(
    std::span<const std::string> argv);

// The caller tag object: kind, command, source, reason, peer_pid, operation_id, provenance,
// always all seven, in this order; absent optionals are null.
base::JsonValue caller_context_json(const CallerContext& context);

// Title and body for a connection to a verified destination ("user@label"), written from
// the caller's context; phone_key says whether the key is held on the phone.
Presentation describe_ssh_connection(const CallerContext& context, std::string_view destination,
                                     bool phone_key);

}  // namespace karvel::sshagent
