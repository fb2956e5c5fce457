#pragma once
// SSH agent frames on a stream: u32 big-endian length (type byte plus payload), type, payload.
// Errors come back as values; nothing here throws.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <limits>
#include <string>
#include <system_error>

#include "sshagent/agent_proto.hpp"
#include "sys/frames.hpp"

namespace karvel::sshagent {

// Why a frame could not be read or written.
enum class AgentIoErrc {
  unexpected_eof,  // the stream ended inside a frame (or before one)
  invalid_data,    // a length of zero or above the limit; detail holds the text
  write_zero,      // the socket accepted no bytes
  stream,          // the socket's own error, in code
};

struct AgentIoError {
  AgentIoErrc kind;
  std::string detail;
  std::error_code code;

  // The display text: the invalid-data detail, or a fixed text per kind, or the socket's.
  std::string message() const;
};

// One message as read from the stream.
using AgentFrame = sys::Frame;

template <class T>
using AgentIoResult = std::expected<T, AgentIoError>;

// Maps a failed or short transfer to its error kind (end of stream, or the socket's error).
AgentIoError agent_io_error(const std::error_code& ec);

// The SSH agent's error for a frame that could not be read or written.
AgentIoError agent_io_error(const sys::FrameError& error);

// Reads one frame from any asio stream (a socket, or a buffered_read_stream around one),
// with frame lengths from 1 to k_max_agent_frame. The length is checked before anything is
// allocated and a refused length reads no body; bytes the stream already holds are taken at
// once; the body's buffer grows with the bytes that arrived.
template <class Stream>
[[nodiscard]] asio::awaitable<AgentIoResult<AgentFrame>> read_agent_frame(Stream& stream) {
  auto frame = co_await sys::read_frame(stream, k_max_agent_frame);
  if (!frame) co_return std::unexpected(agent_io_error(frame.error()));
  co_return std::move(*frame);
}

// Writes one frame in full: length, type, payload.
template <class Stream>
[[nodiscard]] asio::awaitable<AgentIoResult<void>> write_agent_frame(Stream& stream,
                                                                     std::uint8_t type,
                                                                     ByteView payload) {
  auto written =
      co_await sys::write_frame(stream, type, payload, std::numeric_limits<std::uint32_t>::max());
  if (!written) co_return std::unexpected(agent_io_error(written.error()));
  co_return AgentIoResult<void>{};
}

}  // namespace karvel::sshagent
