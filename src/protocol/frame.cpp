#include "protocol/frame.hpp"

#include <fmt/format.h>

#include <array>
#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "base/error.hpp"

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

asio::awaitable<ClientResult<void>> write_all(UnixSocket& socket, asio::const_buffer buffer) {
  auto [ec, n] = co_await asio::async_write(socket, buffer, k_as_tuple);
  if (ec) co_return std::unexpected(ClientError::io(ec));
  if (n != buffer.size()) co_return std::unexpected(ClientError::io("write zero"));
  co_return ClientResult<void>{};
}

}  // namespace

asio::awaitable<ClientResult<Frame>> read_frame(UnixSocket& socket) {
  std::array<std::uint8_t, 4> prefix{};
  CO_TRY(co_await read_exact(socket, asio::buffer(prefix)));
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
  CO_TRY(co_await read_exact(socket, asio::buffer(buffer)));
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
  const std::array<std::uint8_t, 4> prefix{
      static_cast<std::uint8_t>(len >> 24), static_cast<std::uint8_t>(len >> 16),
      static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
  CO_TRY(co_await write_all(socket, asio::buffer(prefix)));
  CO_TRY(co_await write_all(socket, asio::buffer(&type, 1)));
  if (!payload.empty())
    CO_TRY(co_await write_all(socket, asio::buffer(payload.data(), payload.size())));
  co_return ClientResult<void>{};
}

}  // namespace karvel::protocol
