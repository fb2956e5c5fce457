#pragma once
// Length-prefixed frames on a byte stream: a 4-byte big-endian length L (the type byte and
// the payload), the type byte, and L - 1 payload bytes, with 1 <= L <= a limit of the
// caller's. The daemon socket and the SSH agent protocol both frame their messages this
// way; each maps FrameError to its own error type and texts. Nothing here throws, and a
// coroutine that has been asked to stop neither writes nor starts a read that would wait: the
// transfer fails with the stream error operation_aborted (sys/cancellation.hpp).

#include <algorithm>
#include <array>
#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cstdint>
#include <expected>
#include <span>
#include <system_error>

#include "base/bytes.hpp"
#include "base/endian.hpp"
#include "sys/cancellation.hpp"
#include "sys/send.hpp"

namespace karvel::sys {

// One message: its type byte and its payload.
struct Frame {
  std::uint8_t type = 0;
  base::Bytes payload;
  bool operator==(const Frame&) const = default;
};

// Why a frame could not be read or written.
enum class FrameErrc {
  end_of_stream,  // the stream ended inside a frame (or before one)
  zero_length,    // a length prefix of zero
  too_large,      // a length above the limit, in length
  stream,         // the stream's own error, in code
  write_zero,     // the stream took no more bytes
};

struct FrameError {
  FrameErrc kind;
  std::uint64_t length = 0;  // too_large: the length read, or the one a write would need
  std::error_code code;      // stream and end_of_stream: what the stream reported
};

template <class T>
using FrameResult = std::expected<T, FrameError>;

// The first step of a frame body's buffer; it then doubles as the bytes arrive.
inline constexpr std::size_t k_frame_body_step = 16384;

// Succeeds when 1 <= length <= limit.
[[nodiscard]] inline FrameResult<void> check_frame_length(std::uint64_t length,
                                                          std::uint32_t limit) {
  if (length == 0) return std::unexpected(FrameError{FrameErrc::zero_length, 0, {}});
  if (length > limit) return std::unexpected(FrameError{FrameErrc::too_large, length, {}});
  return {};
}

// The error of a failed read: the end of the stream, or the stream's own error.
inline FrameError frame_read_error(const std::error_code& ec) {
  if (ec == asio::error::eof) return FrameError{FrameErrc::end_of_stream, 0, ec};
  return FrameError{FrameErrc::stream, 0, ec};
}

// Drops the first n bytes of buffers (and the buffers left empty), in place.
inline std::span<asio::mutable_buffer> drop_bytes(std::span<asio::mutable_buffer> buffers,
                                                  std::size_t n) {
  while (!buffers.empty() && n >= buffers.front().size()) {
    n -= buffers.front().size();
    buffers = buffers.subspan(1);
  }
  if (!buffers.empty()) buffers.front() += n;
  return buffers;
}

// Whether read_stream_bytes may take what a socket already holds without a trip through the
// event loop. The first read of a frame always makes the trip, so a client that keeps its
// requests coming cannot hold the thread from the other connections.
enum class ReadNow { no, yes };

// Fills buffers from stream, or gives the error that stopped it. Bytes a buffered_read_stream
// already holds are taken at once, without a trip through the event loop, and so are the
// bytes a socket holds when now says so.
template <class Stream>
[[nodiscard]] asio::awaitable<std::error_code> read_stream_bytes(
    Stream& stream, std::span<asio::mutable_buffer> buffers, ReadNow now = ReadNow::no) {
  buffers = drop_bytes(buffers, 0);
  if constexpr (requires { stream.native_handle(); }) {
    if (now == ReadNow::yes && !buffers.empty()) {
      auto got = receive_now(stream.native_handle(), buffers);
      if (!got) co_return got.error();
      buffers = drop_bytes(buffers, *got);
    }
  }
  if constexpr (requires { stream.in_avail(); }) {
    while (!buffers.empty() && stream.in_avail() > 0) {
      std::error_code ec;
      const std::size_t n = stream.read_some(buffers, ec);  // copies from the buffer only
      if (ec) co_return ec;
      buffers = drop_bytes(buffers, n);
    }
  }
  if (buffers.empty()) co_return std::error_code{};
  if (stop_requested(co_await asio::this_coro::cancellation_state))
    co_return asio::error::operation_aborted;
  const std::size_t wanted = asio::buffer_size(buffers);
  auto [ec, n] =
      co_await asio::async_read(stream, buffers, asio::experimental::as_tuple(asio::use_awaitable));
  if (!ec && n != wanted) co_return asio::error::eof;
  co_return ec;
}

// Reads one frame from any asio stream (a socket, or a buffered_read_stream around one; a
// buffered stream may read past the frame). The length is checked before anything is
// allocated; a refused length reads nothing after it. The body's buffer grows with the bytes
// that arrived (at most twice their size), so a peer that announces a large frame and stalls
// holds little memory. The type byte is read together with the body's first part.
template <class Stream>
[[nodiscard]] asio::awaitable<FrameResult<Frame>> read_frame(Stream& stream, std::uint32_t limit) {
  std::array<std::uint8_t, 4> prefix{};
  std::array<asio::mutable_buffer, 2> parts{asio::buffer(prefix), asio::mutable_buffer{}};
  const std::error_code ec_prefix = co_await read_stream_bytes(stream, std::span(parts).first(1));
  if (ec_prefix) co_return std::unexpected(frame_read_error(ec_prefix));
  const auto length = base::load_be<std::uint32_t>(prefix.data());
  if (auto fits = check_frame_length(length, limit); !fits)
    co_return std::unexpected(std::move(fits).error());
  const std::size_t size = length - 1;
  Frame frame;
  frame.payload.resize(std::min(size, k_frame_body_step));
  parts = {asio::buffer(&frame.type, 1), asio::buffer(frame.payload)};
  const std::error_code ec_first =
      co_await read_stream_bytes(stream, std::span(parts), ReadNow::yes);
  if (ec_first) co_return std::unexpected(frame_read_error(ec_first));
  while (frame.payload.size() < size) {
    const std::size_t have = frame.payload.size();
    const std::size_t step = std::min(size - have, std::max(have, k_frame_body_step));
    frame.payload.resize(have + step);
    parts[0] = asio::buffer(frame.payload.data() + have, step);
    const std::error_code ec_body =
        co_await read_stream_bytes(stream, std::span(parts).first(1), ReadNow::yes);
    if (ec_body) co_return std::unexpected(frame_read_error(ec_body));
  }
  co_return frame;
}

// Writes one frame in full (length, type, payload) as one gathered write, or nothing when
// its length is above limit. A socket that takes the whole frame at once costs no trip
// through the event loop. The payload must stay alive until the operation completes.
template <class Stream>
[[nodiscard]] asio::awaitable<FrameResult<void>> write_frame(Stream& stream, std::uint8_t type,
                                                             base::ByteView payload,
                                                             std::uint32_t limit) {
  const std::uint64_t length = std::uint64_t{payload.size()} + 1;
  if (length > limit) co_return std::unexpected(FrameError{FrameErrc::too_large, length, {}});
  if (stop_requested(co_await asio::this_coro::cancellation_state)) {
    co_return std::unexpected(FrameError{FrameErrc::stream, 0, asio::error::operation_aborted});
  }
  std::array<std::uint8_t, 5> head{};
  base::store_be(head.data(), static_cast<std::uint32_t>(length));
  head[4] = type;
  const std::array<asio::const_buffer, 2> buffers{asio::buffer(head),
                                                  asio::buffer(payload.data(), payload.size())};
  const std::size_t total = head.size() + payload.size();
  std::size_t sent = 0;
  if constexpr (requires { stream.native_handle(); }) {
    auto now = send_now(stream.native_handle(), buffers);
    if (!now) co_return std::unexpected(FrameError{FrameErrc::stream, 0, now.error()});
    sent = *now;
    if (sent == total) co_return FrameResult<void>{};
  }
  std::array<asio::const_buffer, 2> storage;
  const auto rest = skip_bytes(buffers, sent, storage);
  auto [ec, n] =
      co_await asio::async_write(stream, rest, asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(FrameError{FrameErrc::stream, 0, ec});
  if (sent + n != total) co_return std::unexpected(FrameError{FrameErrc::write_zero, 0, {}});
  co_return FrameResult<void>{};
}

}  // namespace karvel::sys
