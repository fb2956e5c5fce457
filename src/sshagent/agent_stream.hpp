#pragma once
// One SSH agent peer of the proxy (the client, or the backing agent): a Unix stream socket
// read through an 8 KiB buffer. Frames are read from the buffered stream and written to the
// socket underneath.

#include <asio/buffered_read_stream.hpp>

#include "protocol/frame.hpp"

namespace karvel::sshagent {

// Read buffer size of each agent peer.
inline constexpr std::size_t k_agent_read_buffer = 8192;

// Reads go through the buffer; next_layer() is the socket, to write to and to close.
using AgentStream = asio::buffered_read_stream<protocol::UnixSocket>;

// Puts a connected socket into a stream that is built in place (the stream cannot move).
inline void attach_socket(AgentStream& stream, protocol::UnixSocket socket) {
  stream.next_layer() = std::move(socket);
}

}  // namespace karvel::sshagent
