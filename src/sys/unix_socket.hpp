#pragma once
// The one type of a connected Unix stream socket, and a connected pair of them.

#include <asio/any_io_executor.hpp>
#include <asio/local/stream_protocol.hpp>
#include <expected>
#include <system_error>
#include <utility>

namespace karvel::sys {

using UnixSocket = asio::local::stream_protocol::socket;

// A connected pair, both ends close-on-exec, on the executor; fails with the system error.
[[nodiscard]] std::expected<std::pair<UnixSocket, UnixSocket>, std::error_code> socket_pair(
    const asio::any_io_executor& executor);

}  // namespace karvel::sys
