#pragma once
// The daemon client: connect to the daemon's socket and run one exchange per call.
//
// Every exchange takes a socket the caller connected with connect() and owns; the library
// never closes it, sets no timers and retries nothing. A caller that must stop waiting
// cancels the awaiting coroutine (or closes the socket) and drops the connection.

#include <asio/awaitable.hpp>
#include <chrono>
#include <string>
#include <string_view>

#include "protocol/client_error.hpp"
#include "protocol/frame.hpp"
#include "protocol/records.hpp"
#include "sys/connect.hpp"

namespace karvel::protocol {

// The default daemon socket path of the programs (the library itself has no default).
inline constexpr std::string_view k_default_daemon_socket = "/run/karvel/karveld.sock";

// Records are taken by value: a coroutine must own what it reads after its first suspension.

// How long connect waits for a daemon whose backlog stays full before it gives up.
inline constexpr std::chrono::seconds k_connect_patience{5};

// Connects to a Unix stream socket: a file-system path (shorter than 108 bytes, no NUL), or,
// when the first byte is NUL, the abstract name that follows (at most 107 bytes). A daemon
// whose backlog is full is waited for (sys::connect_unix) up to k_connect_patience. Every
// failure, giving up on a busy daemon included, is ConnectionRefused.
[[nodiscard]] asio::awaitable<ClientResult<UnixSocket>> connect(std::string path);

// As connect, but a busy daemon is waited for until the caller's deadline; nullopt: for as
// long as the awaiting coroutine waits (a server that cancels it when its own client goes).
[[nodiscard]] asio::awaitable<ClientResult<UnixSocket>> connect(std::string path,
                                                                sys::ConnectDeadline deadline);

// Submits an approval request: writes 0x01, reads the acknowledgement and the decision
// (a signed harness decision when the context carries a harness approval), and checks that
// the answer is bound to the request. Denied and TimedOut decisions are successes. The two
// frames are read through a small buffer, so bytes the daemon sent after the decision are
// consumed too (it sends none).
[[nodiscard]] asio::awaitable<ClientResult<ApprovalResponse>> submit_request(
    UnixSocket& socket, ApprovalRequest request);

// Sends a ping with a random nonce and checks the pong's echo.
[[nodiscard]] asio::awaitable<ClientResult<void>> ping(UnixSocket& socket);

[[nodiscard]] asio::awaitable<ClientResult<LocalInbox>> fetch_local_inbox(UnixSocket& socket);
[[nodiscard]] asio::awaitable<ClientResult<ApprovalHostInfo>> fetch_host_info(UnixSocket& socket);
[[nodiscard]] asio::awaitable<ClientResult<PolicyQueryResult>> query_policy(UnixSocket& socket,
                                                                            PolicyQuery query);
// Writes the cancellation; no answer is read.
[[nodiscard]] asio::awaitable<ClientResult<void>> cancel_request(UnixSocket& socket,
                                                                 CancelRequest cancel);
[[nodiscard]] asio::awaitable<ClientResult<void>> admin_cancel(UnixSocket& socket,
                                                               AdminCancel cancel);
[[nodiscard]] asio::awaitable<ClientResult<void>> send_local_decision(UnixSocket& socket,
                                                                      LocalDecision decision);

// The answer must carry the expected request id (else Protocol "response request_id
// mismatch: expected {}, got {}") and echo the challenge byte for byte (else
// ChallengeMismatch).
[[nodiscard]] ClientResult<void> check_response_binding(const ApprovalResponse& response,
                                                        const base::Uuid& expected_request_id,
                                                        std::string_view expected_challenge);

}  // namespace karvel::protocol
