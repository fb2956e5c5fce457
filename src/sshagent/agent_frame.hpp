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
#include "sys/send.hpp"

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

// Fills buffer from stream, or gives the error that stopped it. Bytes a buffered_read_stream
// already holds are taken at once, without a trip through the event loop.
template <class Stream>
asio::awaitable<std::error_code> read_agent_bytes(Stream& stream, asio::mutable_buffer buffer) {
  if constexpr (requires { stream.in_avail(); }) {
    while (buffer.size() > 0 && stream.in_avail() > 0) {
      std::error_code ec;
      const std::size_t n = stream.read_some(buffer, ec);  // copies from the buffer only
      if (ec) co_return ec;
      buffer += n;
    }
    if (buffer.size() == 0) co_return std::error_code{};
  }
  auto [ec, n] =
      co_await asio::async_read(stream, buffer, asio::experimental::as_tuple(asio::use_awaitable));
  co_return ec;
}

// The first step of a frame body's buffer; it then doubles as the bytes arrive.
inline constexpr std::size_t k_agent_body_step = 16384;

// Reads one frame from any asio stream (a socket, or a buffered_read_stream around one).
// The length is checked before anything is allocated; a refused length reads no body. The
// body's buffer grows with the bytes that arrived (at most twice their size), so a peer
// that announces a large frame and stalls holds little memory.
template <class Stream>
asio::awaitable<AgentIoResult<AgentFrame>> read_agent_frame(Stream& stream) {
  std::array<std::uint8_t, 5> head{};  // length and type
  const std::error_code ec = co_await read_agent_bytes(stream, asio::buffer(head, 4));
  if (ec) co_return std::unexpected(agent_io_error(ec));
  const std::uint32_t length = (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) |
                               (std::uint32_t{head[2]} << 8) | std::uint32_t{head[3]};
  if (auto bad = check_agent_frame_length(length)) co_return std::unexpected(std::move(*bad));
  const std::error_code ec_type = co_await read_agent_bytes(stream, asio::buffer(&head[4], 1));
  if (ec_type) co_return std::unexpected(agent_io_error(ec_type));
  AgentFrame frame;
  frame.type = head[4];
  const std::size_t size = length - 1;
  while (frame.payload.size() < size) {
    const std::size_t have = frame.payload.size();
    const std::size_t step = std::min(size - have, std::max(have, k_agent_body_step));
    frame.payload.resize(have + step);
    const std::error_code ec_body =
        co_await read_agent_bytes(stream, asio::buffer(frame.payload.data() + have, step));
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
  std::size_t sent = 0;
  if constexpr (requires { stream.native_handle(); }) {
    // Usually the socket takes the whole frame at once: no trip through the event loop.
    auto now = sys::send_now(stream.native_handle(), buffers);
    if (!now) co_return std::unexpected(agent_io_error(now.error()));
    sent = *now;
    if (sent == head.size() + payload.size()) co_return AgentIoResult<void>{};
  }
  std::array<asio::const_buffer, 2> storage;
  const auto rest = sys::skip_bytes(buffers, sent, storage);
  auto [ec, n] = co_await asio::async_write(stream, rest, token);
  if (ec) co_return std::unexpected(agent_io_error(ec));
  if (sent + n != head.size() + payload.size())
    co_return std::unexpected(AgentIoError{AgentIoErrc::write_zero, {}, {}});
  co_return AgentIoResult<void>{};
}

}  // namespace karvel::sshagent
