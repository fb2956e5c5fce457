#pragma once
// SSH agent frames on a stream: u32 big-endian length (type byte plus payload), type, payload.
// Errors come back as values; nothing here throws.

#include <algorithm>
#include <array>
#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cstdint>
#include <expected>
#include <string>
#include <system_error>

#include "sshagent/agent_proto.hpp"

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
struct AgentFrame {
  std::uint8_t type = 0;
  Bytes payload;
};

template <class T>
using AgentIoResult = std::expected<T, AgentIoError>;

// The error for a length prefix, or nullopt when 1 <= length <= k_max_agent_frame.
std::optional<AgentIoError> check_agent_frame_length(std::uint32_t length);

// Maps a failed or short transfer to its error kind (end of stream, or the socket's error).
AgentIoError agent_io_error(const std::error_code& ec);

// The first step of a frame body's buffer; it then doubles as the bytes arrive.
inline constexpr std::size_t k_agent_body_step = 16384;

// Reads one frame from any asio stream (a socket, or a buffered_read_stream around one).
// The length is checked before anything is allocated; a refused length reads no body. The
// body's buffer grows with the bytes that arrived (at most twice their size), so a peer
// that announces a large frame and stalls holds little memory.
template <class Stream>
asio::awaitable<AgentIoResult<AgentFrame>> read_agent_frame(Stream& stream) {
  constexpr auto token = asio::experimental::as_tuple(asio::use_awaitable);
  std::array<std::uint8_t, 5> head{};  // length and type
  auto [ec, n] = co_await asio::async_read(stream, asio::buffer(head, 4), token);
  if (ec) co_return std::unexpected(agent_io_error(ec));
  const std::uint32_t length = (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) |
                               (std::uint32_t{head[2]} << 8) | std::uint32_t{head[3]};
  if (auto bad = check_agent_frame_length(length)) co_return std::unexpected(std::move(*bad));
  auto [ec_type, n_type] = co_await asio::async_read(stream, asio::buffer(&head[4], 1), token);
  if (ec_type) co_return std::unexpected(agent_io_error(ec_type));
  AgentFrame frame;
  frame.type = head[4];
  const std::size_t size = length - 1;
  while (frame.payload.size() < size) {
    const std::size_t have = frame.payload.size();
    const std::size_t step = std::min(size - have, std::max(have, k_agent_body_step));
    frame.payload.resize(have + step);
    auto [ec_body, n_body] =
        co_await asio::async_read(stream, asio::buffer(frame.payload.data() + have, step), token);
    if (ec_body) co_return std::unexpected(agent_io_error(ec_body));
  }
  co_return frame;
}

// Writes one frame in full: length, type, payload.
template <class Stream>
asio::awaitable<AgentIoResult<void>> write_agent_frame(Stream& stream, std::uint8_t type,
                                                       ByteView payload) {
  constexpr auto token = asio::experimental::as_tuple(asio::use_awaitable);
  const auto length = static_cast<std::uint32_t>(payload.size() + 1);
  const std::array<std::uint8_t, 5> head{
      static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
      static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length), type};
  const std::array<asio::const_buffer, 2> buffers{asio::buffer(head),
                                                  asio::buffer(payload.data(), payload.size())};
  auto [ec, n] = co_await asio::async_write(stream, buffers, token);
  if (ec) co_return std::unexpected(agent_io_error(ec));
  if (n != head.size() + payload.size())
    co_return std::unexpected(AgentIoError{AgentIoErrc::write_zero, {}, {}});
  co_return AgentIoResult<void>{};
}

}  // namespace karvel::sshagent
