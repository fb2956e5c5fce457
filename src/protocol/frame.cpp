#include "protocol/frame.hpp"

#include <fmt/format.h>

#include <array>
#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "base/try.hpp"
#include "sys/send.hpp"

namespace karvel::protocol {

namespace {

constexpr auto k_as_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// Fills the whole buffer; the end of the stream before it is full is "early eof".
asio::awaitable<ClientResult<void>> read_exact(UnixSocket& socket, asio::mutable_buffer buffer) {
  auto [ec, n] = co_await asio::async_read(socket, buffer, k_as_tuple);
  if (ec == asio::error::eof) {
    co_return std::unexpected(ClientError::io("early eof", ec));
  }
  if (ec) co_return std::unexpected(ClientError::io(ec));
  if (n != buffer.size()) co_return std::unexpected(ClientError::io("early eof"));
  co_return ClientResult<void>{};
}

}  // namespace

asio::awaitable<ClientResult<Frame>> read_frame(UnixSocket& socket) {
  std::array<std::uint8_t, 4> prefix{};
  KARVEL_CO_TRY(co_await read_exact(socket, asio::buffer(prefix)));
  const std::uint32_t len = (std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) |
                            (std::uint32_t{prefix[2]} << 8) | std::uint32_t{prefix[3]};
  if (len == 0) co_return std::unexpected(ClientError::protocol("frame length is zero"));
  if (len > k_max_frame_len) {
    co_return std::unexpected(
        ClientError::protocol(fmt::format("incoming message too large: {} bytes", len)));
  }
  // One exact-size buffer: the type byte and the payload. The payload is then moved out
  // by dropping the type byte in place, so no second buffer is allocated.
  base::Bytes buffer(len);
  KARVEL_CO_TRY(co_await read_exact(socket, asio::buffer(buffer)));
  Frame frame;
  frame.type = buffer[0];
  buffer.erase(buffer.begin());
  frame.payload = std::move(buffer);
  co_return frame;
}

asio::awaitable<ClientResult<void>> write_frame(UnixSocket& socket, std::uint8_t type,
                                                base::ByteView payload) {
  const std::uint64_t len = std::uint64_t{payload.size()} + 1;
  if (len > k_max_frame_len) {
    co_return std::unexpected(
        ClientError::protocol(fmt::format("outgoing message too large: {} bytes", len)));
  }
  const std::array<std::uint8_t, 5> head{
      static_cast<std::uint8_t>(len >> 24), static_cast<std::uint8_t>(len >> 16),
      static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len), type};
  // One gathered write: the same bytes on the stream as length, type and payload written
  // one after the other, in one system call.
  const std::array<asio::const_buffer, 2> buffers{asio::buffer(head),
                                                  asio::buffer(payload.data(), payload.size())};
  // The socket usually takes the whole frame at once: no trip through the event loop.
  auto now = sys::send_now(socket.native_handle(), buffers);
  if (!now) co_return std::unexpected(ClientError::io(now.error()));
  const std::size_t sent = *now;
  if (sent == head.size() + payload.size()) co_return ClientResult<void>{};
  std::array<asio::const_buffer, 2> storage;
  const auto rest = sys::skip_bytes(buffers, sent, storage);
  auto [ec, n] = co_await asio::async_write(socket, rest, k_as_tuple);
  if (ec) co_return std::unexpected(ClientError::io(ec));
  if (sent + n != head.size() + payload.size())
    co_return std::unexpected(ClientError::io("write zero"));
  co_return ClientResult<void>{};
}

FrameReader::FrameReader(UnixSocket& socket) : m_socket(socket) {}

asio::awaitable<ClientResult<Frame>> FrameReader::next() {
  for (;;) {
    const std::size_t have = m_buffer.size() - m_start;
    if (have >= 4) {
      const std::uint8_t* p = m_buffer.data() + m_start;
      const std::uint32_t len = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                                (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
      if (len == 0) co_return std::unexpected(ClientError::protocol("frame length is zero"));
      if (len > k_max_frame_len) {
        co_return std::unexpected(
            ClientError::protocol(fmt::format("incoming message too large: {} bytes", len)));
      }
      if (have >= 4 + std::size_t{len}) {
        Frame frame;
        frame.type = p[4];
        frame.payload.assign(p + 5, p + 4 + len);
        m_start += 4 + len;
        co_return frame;
      }
    }
    // Room for what is missing of this frame, at least a small block.
    if (m_start > 0) {
      m_buffer.erase(m_buffer.begin(), m_buffer.begin() + static_cast<std::ptrdiff_t>(m_start));
      m_start = 0;
    }
    const std::size_t filled = m_buffer.size();
    m_buffer.resize(filled + k_read_block);
    auto [ec, n] = co_await m_socket.async_read_some(
        asio::buffer(m_buffer.data() + filled, k_read_block), k_as_tuple);
    m_buffer.resize(filled + n);
    if (ec == asio::error::eof) co_return std::unexpected(ClientError::io("early eof", ec));
    if (ec) co_return std::unexpected(ClientError::io(ec));
  }
}

}  // namespace karvel::protocol
