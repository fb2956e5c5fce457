#pragma once
// Connecting to Unix stream sockets. A connect never hands back an unconnected socket: a
// listener whose backlog is full (EAGAIN) is waited for, as a blocking connect would; only a
// refused, missing or unreachable socket is a failure.

#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

#include "sys/unique_fd.hpp"

namespace karvel::sys {

using UnixSocket = asio::local::stream_protocol::socket;

// Connects a non-blocking, close-on-exec Unix stream socket to a path or (leading NUL) an
// abstract name, without blocking the thread. While the listener is busy the connect is
// retried with a short back-off for as long as the awaiting coroutine waits; cancelling it
// ends the wait with operation_aborted. Fails with the system error of the address
// (make_unix_address), the socket or the connect.
asio::awaitable<std::expected<UnixSocket, std::error_code>> connect_unix(std::string path);

// Connects a blocking, close-on-exec Unix stream socket and waits as long as the listener's
// backlog is full. For start-up probes and one-shot programs outside an event loop. Fails
// with the system error.
std::expected<UniqueFd, std::error_code> connect_unix_blocking(std::string_view path);

// Wraps a connected descriptor in an asio socket of the current executor, switching it to
// non-blocking. Fails with asio's error; the descriptor is closed then.
std::expected<UnixSocket, std::error_code> adopt_unix_socket(const asio::any_io_executor& executor,
                                                             UniqueFd fd);

}  // namespace karvel::sys
