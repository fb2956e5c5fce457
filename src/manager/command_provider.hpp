#pragma once
// Command providers: an external program that signs for one key. One attempt starts the
// program (no shell) in a process group of its own, writes one JSON request line to its
// standard input, reads its whole standard output as one JSON reply, and checks the
// signature. The group is killed on every way out, including the attempt being dropped.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/uuid.hpp"
#include "manager/attempt.hpp"

namespace karvel::manager {

// Largest reply accepted; one byte more fails the attempt.
inline constexpr std::size_t k_max_command_reply = 65536;
// How long a child has to exit after its output ended, and how often that is checked.
inline constexpr std::chrono::milliseconds k_command_exit_grace{1000};
inline constexpr std::chrono::milliseconds k_command_exit_poll{10};

// The request line: {"version":1,"operation_id":…,"fingerprint":…,"key_blob":…,"data":…,
// "flags":…} in that order, compact, then a line feed. Blobs are padded standard base64.
std::string command_request_line(const base::Uuid& operation_id,
                                 const sshagent::SignRequest& request);

// Judges the whole output of a child that exited with code 0: Rejected for a "decision" of
// exactly "deny"; Signed for a "signature" that decodes as canonical base64 and passes
// signature_answer_valid; Failed otherwise (also for output that is not one JSON value).
AttemptResult judge_command_reply(const sshagent::SignRequest& request, std::string_view output);

// One attempt with the command provider attempt.provider. Never fails otherwise and logs
// nothing. Dropping it at any wait (cancelling the coroutine) kills the child's process group
// and reaps the child. The caller ignores SIGPIPE, as every program here does, so a child that
// stops reading gives a write error rather than ending the process.
asio::awaitable<AttemptResult> run_command_attempt(SignAttempt attempt);

}  // namespace karvel::manager
