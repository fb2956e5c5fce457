/*
 * Wraps the sys framing calls for the daemon socket, applying the 0x100000 length limit and
 * turning each sys frame failure into the client error text the daemon uses. Direct reads and
 * FrameReader's buffered reads share one coroutine template, so both get the same checks. Writes
 * report an oversized frame as outgoing rather than incoming.
 */
#include "protocol/frame.hpp"

#include <fmt/format.h>

namespace karvel::protocol {

namespace {

// The daemon's texts for a frame that could not be read (or, with incoming false, written).
ClientError frame_error(const sys::FrameError& error, bool incoming) {
  // The return after the switch covers a kind value that matches no case.
  switch (error.kind) {
    case sys::FrameErrc::end_of_stream:
      return ClientError::io("early eof", error.code);
    case sys::FrameErrc::zero_length:
      return ClientError::protocol("frame length is zero");
    case sys::FrameErrc::too_large:
      return ClientError::protocol(fmt::format("{} message too large: {} bytes",
                                               incoming ? "incoming" : "outgoing", error.length));
    case sys::FrameErrc::stream:
      return ClientError::io(error.code);
    case sys::FrameErrc::write_zero:
      return ClientError::io("write zero");
  }
  return ClientError::io(error.code);
}

// Templated on the stream, so the raw socket and the buffered stream share the same limit and
// error mapping.
template <class Stream>
[[nodiscard]] asio::awaitable<ClientResult<Frame>> read_one(Stream& stream) {
  auto frame = co_await sys::read_frame(stream, k_max_frame_len);
  if (!frame) co_return std::unexpected(frame_error(frame.error(), true));
  co_return std::move(*frame);
}

}  // namespace

asio::awaitable<ClientResult<Frame>> read_frame(UnixSocket& socket) {
  return read_one(socket);
}

asio::awaitable<ClientResult<void>> write_frame(UnixSocket& socket, std::uint8_t type,
                                                base::ByteView payload) {
  auto written = co_await sys::write_frame(socket, type, payload, k_max_frame_len);
  if (!written) co_return std::unexpected(frame_error(written.error(), false));
  co_return ClientResult<void>{};
}

asio::awaitable<ClientResult<Frame>> FrameReader::next() {
  return read_one(m_stream);
}

}  // namespace karvel::protocol
