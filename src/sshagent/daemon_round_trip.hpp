#pragma once
// The daemon round trip both sign roads share: connect to the daemon, submit one approval
// request, read its decision, close the connection.

#include <asio/awaitable.hpp>
#include <expected>
#include <string>

#include "protocol/client_error.hpp"
#include "protocol/records.hpp"
#include "sshagent/agent_frame.hpp"
#include "sshagent/proxy_settings.hpp"

namespace karvel::sshagent {

// Why a round trip gave no decision.
struct RoundTripError {
  enum class Stage {
    connect,    // the daemon socket could not be reached
    exchange,   // the request or its answer failed
    abandoned,  // the awaiting coroutine was cancelled: the client went away
  };
  Stage stage;
  protocol::ClientError error;  // connect and exchange
};

// Submits request on a fresh connection to the daemon at socket_path (a path or NUL +
// abstract name) and closes it before returning. Gives the daemon's answer (Denied and
// TimedOut included), or why there is none; a cancellation noticed after any wait gives
// abandoned, and the caller then writes nothing more. For a coroutine that takes stop
// requests as values (asio::this_coro::throw_if_cancelled(false)) nothing throws: the wait
// the request interrupts ends with operation_aborted and no later wait starts.
[[nodiscard]] asio::awaitable<std::expected<protocol::ApprovalResponse, RoundTripError>>
daemon_round_trip(std::string socket_path, protocol::ApprovalRequest request);

// The outcome a decision stands for.
DaemonOutcome outcome_of(protocol::Decision decision);

// The I/O error a sign handling ends with when its client went away during the round trip.
AgentIoError abandoned_error();

}  // namespace karvel::sshagent
