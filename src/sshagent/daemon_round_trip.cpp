/*
 * Carries one approval request to the daemon and back. daemon_round_trip connects, submits the
 * request and closes the connection, checking the coroutine's cancellation state after each wait,
 * so a client that has gone yields abandoned rather than a result. outcome_of and abandoned_error
 * turn that result into the values the sign roads record and return.
 */
#include "sshagent/daemon_round_trip.hpp"

#include <asio/error.hpp>
#include <asio/this_coro.hpp>

#include "protocol/client.hpp"
#include "sys/cancellation.hpp"

namespace karvel::sshagent {
namespace {

void close_socket(protocol::UnixSocket& socket) {
  std::error_code ignored;
  socket.close(ignored);
}

std::unexpected<RoundTripError> abandoned() {
  return std::unexpected(RoundTripError{RoundTripError::Stage::abandoned,
                                        protocol::ClientError::connection_refused()});
}

}  // namespace

asio::awaitable<std::expected<protocol::ApprovalResponse, RoundTripError>> daemon_round_trip(
    std::string socket_path, protocol::ApprovalRequest request) {
  // A busy daemon is waited for as long as the client is there to be answered: the client
  // watch cancels this coroutine when it goes.
  sys::ConnectDeadline while_awaited;
  auto socket = co_await protocol::connect(std::move(socket_path), while_awaited);
  // This check comes before the connect result is looked at, so a cancelled wait reports abandoned
  // even when the connect also failed with operation_aborted.
  if (sys::stop_requested(co_await asio::this_coro::cancellation_state)) co_return abandoned();
  if (!socket) {
    co_return std::unexpected(
        RoundTripError{RoundTripError::Stage::connect, std::move(socket.error())});
  }
  auto response = co_await protocol::submit_request(*socket, std::move(request));
  // The socket is closed before either check below, so no path past a successful connect leaves a
  // daemon connection open.
  close_socket(*socket);
  if (sys::stop_requested(co_await asio::this_coro::cancellation_state)) co_return abandoned();
  if (!response) {
    co_return std::unexpected(
        RoundTripError{RoundTripError::Stage::exchange, std::move(response.error())});
  }
  co_return std::move(*response);
}

DaemonOutcome outcome_of(protocol::Decision decision) {
  switch (decision) {
    case protocol::Decision::Approved:
      return DaemonOutcome::approved;
    case protocol::Decision::Denied:
      return DaemonOutcome::denied;
    case protocol::Decision::TimedOut:
      return DaemonOutcome::timed_out;
  }
  // Reached only for a value outside the three enumerators, which is then taken as denied.
  return DaemonOutcome::denied;
}

AgentIoError abandoned_error() {
  return AgentIoError{AgentIoErrc::stream, {}, asio::error::operation_aborted};
}

}  // namespace karvel::sshagent
