#pragma once
// A server's accept loop: every connection runs on the runtime's next executor, its
// descriptor close-on-exec from the moment it exists, under one policy for failed accepts.

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <expected>
#include <functional>
#include <string_view>
#include <system_error>

#include "sys/runtime.hpp"
#include "sys/unique_fd.hpp"
#include "sys/unix_socket.hpp"

namespace karvel::sys {

using UnixAcceptor = asio::local::stream_protocol::acceptor;

// Serves one accepted connection on its executor; owns the socket.
using ConnectionHandler = std::function<asio::awaitable<void>(UnixSocket)>;

// What a failed accept does when it is not a shortage of descriptors or memory.
enum class OtherAcceptErrors { log_and_go_on, end_loop };

// The listening socket fd, taken over by an acceptor on context; fd is closed on failure.
[[nodiscard]] std::expected<UnixAcceptor, std::error_code> adopt_listener(asio::io_context& context,
                                                                          UniqueFd fd);

// Accepts (accept4 with SOCK_CLOEXEC, so no child started meanwhile inherits a connection)
// and starts handler on each connection as a detached task. A shortage of descriptors or
// memory pauses accepting for k_accept_pause, with one log event "accept error: {reason}"
// under log_target per episode. Any other failure is logged the same way and accepting goes
// on, or it ends the loop and is returned, as other says. A pause that is cancelled ends the
// loop with the timer's error.
[[nodiscard]] asio::awaitable<std::error_code> accept_connections(UnixAcceptor& listener,
                                                                  Runtime& runtime,
                                                                  std::string_view log_target,
                                                                  OtherAcceptErrors other,
                                                                  ConnectionHandler handler);

}  // namespace karvel::sys
