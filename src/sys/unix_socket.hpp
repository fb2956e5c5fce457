#pragma once
// The one type of a connected Unix stream socket, and a connected pair of them.

#include <asio/any_io_executor.hpp>
#include <asio/local/stream_protocol.hpp>
#include <optional>
#include <utility>

namespace karvel::sys {

using UnixSocket = asio::local::stream_protocol::socket;

// A connected pair, both ends close-on-exec, on the executor; nullopt when it cannot be made.
std::optional<std::pair<UnixSocket, UnixSocket>> socket_pair(const asio::any_io_executor& executor);

}  // namespace karvel::sys
