#pragma once
// The handlers of karvel-cli's commands and the dispatcher that routes Args to them. Each
// handler returns success or one error value; the dispatcher's result is the exit status of
// a command that ends with a status of its own (a denied test request, keys revoke).

#include <asio/awaitable.hpp>
#include <functional>
#include <string>

#include "apps/karvel-cli/args.hpp"
#include "base/error.hpp"
#include "protocol/records.hpp"

namespace karvel::cli {

// Runs the one command of Args. The value is the exit status (0 unless the command ends
// with its own status); an error is printed by the caller.
asio::awaitable<base::Result<int>> run_command(Args args);

// --- Daemon socket commands ----------------------------------------------------------------

// Health report; never fails: a daemon that is down or does not answer the ping is reported.
asio::awaitable<base::Result<void>> daemon_status(std::string socket);
// The local inbox as indented JSON.
asio::awaitable<base::Result<void>> local_inbox(std::string socket);
// The daemon's approval host identity as indented JSON.
asio::awaitable<base::Result<void>> host_identity(std::string socket);
// Own (--own) or administrator cancel; the admin token comes from KARVEL_ADMIN_TOKEN.
asio::awaitable<base::Result<void>> cancel_request(std::string socket, Cancel cancel);
// The policy action for a category and context.
asio::awaitable<base::Result<void>> policy_test(std::string socket, PolicyTest test);
// A test approval request; the value is the exit status (1 after DENIED or TIMED OUT).
asio::awaitable<base::Result<int>> test_request(std::string socket, Request request);
// Checks the daemon is reachable and explains that live listing is not available.
asio::awaitable<base::Result<void>> list_sessions(std::string socket, List list);

// Maps one of the six category names (case matters) to its RequestCategory. Fails with
// "unknown category {:?}; valid values: SshSigning, SshAuth, Sudo, CryptoSign, AgentTool,
// Manual".
base::Result<protocol::RequestCategory> parse_category(std::string_view name);

// --- reload and keys revoke ---------------------------------------------------------------

inline constexpr std::string_view k_pid_file = "/run/karvel/karveld.pid";

// The pid in a pid file's text: surrounding whitespace stripped, one leading "+" allowed,
// decimal digits up to 4294967295. nullopt for anything else.
std::optional<std::uint32_t> parse_pid_text(std::string_view text);

// Sends SIGHUP to the daemon named by the pid file at pid_file. send_signal stands for
// kill(2) (tests replace it) and returns 0 or an errno value. A pid of 0 or above
// 2147483647 is refused before any signal: kill would take it as a process group.
using SignalSender = std::function<int(int pid, int signal)>;
base::Result<void> reload_daemon(std::string_view pid_file, const SignalSender& send_signal);
base::Result<void> reload_daemon();

// Prints why keys cannot be revoked here, on standard error; the value is the exit status 2.
int keys_revoke_unimplemented(const base::Uuid& key_id);

// --- Commands that are not built yet -------------------------------------------------------

// "{command} is not built yet".
base::Error not_built_yet(std::string_view command);

}  // namespace karvel::cli
