#pragma once
// What karvel-cli's commands do, apart from the database records (audit.hpp, keys.hpp) and
// ssh add (ssh_add.hpp). Each returns success or one error value; a command that ends with a
// status of its own (a denied test request, keys revoke) gives that status.

#include <asio/awaitable.hpp>
#include <functional>
#include <string>

#include "apps/karvel-cli/args.hpp"
#include "apps/karvel-cli/result.hpp"
#include "base/time.hpp"
#include "protocol/records.hpp"

namespace karvel::cli {

// --- Daemon socket commands ----------------------------------------------------------------

// Health report; never fails: a daemon that is down or does not answer the ping is reported.
[[nodiscard]] asio::awaitable<Result<void>> daemon_status(std::string socket);
// The local inbox as indented JSON.
[[nodiscard]] asio::awaitable<Result<void>> local_inbox(std::string socket);
// The daemon's approval host identity as indented JSON.
[[nodiscard]] asio::awaitable<Result<void>> host_identity(std::string socket);
// Own (--own) or administrator cancel; the admin token comes from KARVEL_ADMIN_TOKEN.
[[nodiscard]] asio::awaitable<Result<void>> cancel_request(std::string socket, Cancel cancel);
// The policy action for a category and context.
[[nodiscard]] asio::awaitable<Result<void>> policy_test(std::string socket, PolicyTest test);
// A test approval request; the value is the exit status (1 after DENIED or TIMED OUT).
[[nodiscard]] asio::awaitable<Result<int>> test_request(std::string socket, Request request);
// Checks the daemon is reachable and explains that live listing is not available.
[[nodiscard]] asio::awaitable<Result<void>> list_sessions(std::string socket, List list);

// approve / deny: shows the pending tool call, asks for the typed confirmation and sends a
// LocalDecision bound to the session's challenge and the execution digest. Standard input
// and output must be terminals.
[[nodiscard]] asio::awaitable<Result<void>> local_decision(std::string socket,
                                                           base::Uuid request_id,
                                                           protocol::Decision decision);

// A deadline as the confirmation screen shows it: "2026-12-13 10:05:00.250 UTC", with a
// fraction of 3, 6 or 9 digits only when it is not zero.
std::string format_expiry_utc(base::UtcTime t);

// Maps one of the six category names (case matters) to its RequestCategory. Fails with
// "unknown category {:?}; valid values: SshSigning, SshAuth, Sudo, CryptoSign, AgentTool,
// Manual".
[[nodiscard]] Result<protocol::RequestCategory> parse_category(std::string_view name);

// --- reload and keys revoke ---------------------------------------------------------------

inline constexpr std::string_view k_pid_file = "/run/karvel/karveld.pid";

// The pid in a pid file's text: surrounding whitespace stripped, one leading "+" allowed,
// decimal digits up to 4294967295. nullopt for anything else.
[[nodiscard]] std::optional<std::uint32_t> parse_pid_text(std::string_view text);

// Sends SIGHUP to the daemon named by the pid file at pid_file. send_signal stands for
// kill(2) (tests replace it) and returns 0 or an errno value. A pid of 0 or above
// 2147483647 is refused before any signal: kill would take it as a process group.
using SignalSender = std::function<int(int pid, int signal)>;
[[nodiscard]] Result<void> reload_daemon(std::string_view pid_file,
                                         const SignalSender& send_signal);
[[nodiscard]] Result<void> reload_daemon();

// Prints why keys cannot be revoked here, on standard error; the value is the exit status 2.
int keys_revoke_unimplemented(const base::Uuid& key_id);

// --- Enrollment --------------------------------------------------------------------------

// pair device: the secret's row in the daemon's database, then the URIs and the QR code.
[[nodiscard]] Result<void> pair_device(PairDevice options);
// pair walletconnect: a fixed notice.
void pair_walletconnect();
// The QR code (level M, byte mode, smallest version) of text in half blocks with a quiet
// zone of 4; lines joined by "\n", none after the last. Fails with the encoder's text.
[[nodiscard]] Result<std::string> qr_render(std::string_view text);

namespace fido2 {
class Fido2Api;
}
// fido2 enroll, on the given libfido2 (the real one, or a fake in tests).
[[nodiscard]] Result<void> fido2_enroll(Fido2Enroll options, fido2::Fido2Api& api);

}  // namespace karvel::cli
