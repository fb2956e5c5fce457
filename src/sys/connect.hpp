#pragma once
// Connecting to Unix stream sockets. A connect never hands back an unconnected socket: a
// listener whose backlog is full (EAGAIN) is waited for, as a blocking connect would, up to
// the caller's deadline; a refused, missing or unreachable socket is a failure at once.

#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "sys/unique_fd.hpp"
#include "sys/unix_socket.hpp"

namespace karvel::sys {

// Until when a connect waits for a listener whose backlog stays full; nullopt: for as long as
// the awaiting coroutine waits.
using ConnectDeadline = std::optional<std::chrono::steady_clock::time_point>;

// Connects a non-blocking, close-on-exec Unix stream socket to a path or (leading NUL) an
// abstract name, without blocking the thread. While the listener is busy the connect is
// retried with a short back-off until the deadline, then fails with
// resource_unavailable_try_again (EAGAIN); cancelling the awaiting coroutine ends the wait
// with operation_aborted, and a coroutine already asked to stop gets operation_aborted without
// a connect. Fails with the system error of the address (make_unix_address), the socket or
// the connect.
[[nodiscard]] asio::awaitable<std::expected<UnixSocket, std::error_code>> connect_unix(
    std::string path, ConnectDeadline deadline = std::nullopt);

// Connects a blocking, close-on-exec Unix stream socket. While the listener's backlog is full
// it waits, for at most patience when one is given (then fails with
// resource_unavailable_try_again, EAGAIN). For start-up probes and one-shot programs outside
// an event loop. Fails with the system error.
[[nodiscard]] std::expected<UniqueFd, std::error_code> connect_unix_blocking(
    std::string_view path, std::optional<std::chrono::milliseconds> patience = std::nullopt);

// Wraps a connected descriptor in an asio socket of the current executor, switching it to
// non-blocking. Fails with asio's error; the descriptor is closed then.
[[nodiscard]] std::expected<UnixSocket, std::error_code> adopt_unix_socket(
    const asio::any_io_executor& executor, UniqueFd fd);

}  // namespace karvel::sys
