#pragma once
// The management socket: one JSON request line and one JSON reply line per connection.
//
// Request: an object naming its "action" ("status", "cancel", "add_destination",
// "remove_destination", "configure") with the members that action reads. Reply:
// {"ok":true,"result":...} or {"ok":false,"error":"..."}, compact, then "\n".

#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "base/uuid.hpp"
#include "manager/manager.hpp"
#include "sys/unix_socket.hpp"

namespace karvel::manager {

using ManagementSocket = sys::UnixSocket;

// The longest request accepted, newline included, and how long a client has to send it.
inline constexpr std::size_t k_max_management_request = 65536;
inline constexpr std::chrono::seconds k_management_read_limit{5};

// The reply line to one request text. A text that is not one JSON value (whitespace aside)
// gets the parser's error with its line and column; anything but an object with a known
// "action" gets "Unknown management action"; each action's refusals are its messages.
std::string management_reply(std::string_view request, Manager& manager);

// Serves one accepted connection: a peer of another user (or whose credentials cannot be
// read) is closed without a byte; so is a client that has not sent its request within 5
// seconds, whose read fails, or that sends more than 65536 bytes without a newline. The
// request ends at the first newline or at the end of the stream; the reply is written
// whole and the connection closed. Writes no log events.
asio::awaitable<void> handle_management_connection(ManagementSocket socket, Manager manager);

}  // namespace karvel::manager
