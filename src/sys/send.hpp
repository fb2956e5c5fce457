#pragma once
// Writing to and reading from a stream socket without a trip through the event loop when
// the bytes can move at once.

#include <asio/buffer.hpp>
#include <cstddef>
#include <expected>
#include <span>
#include <system_error>

namespace karvel::sys {

// Sends as much of buffers (in order, as one gathered write) as socket fd takes now, without
// waiting and without SIGPIPE. Gives the number of bytes sent: 0 when the socket is full
// (EAGAIN). Fails with the system error (EPIPE, ECONNRESET, ...). The caller must have no
// other write in progress on fd.
[[nodiscard]] std::expected<std::size_t, std::error_code> send_now(
    int fd, std::span<const asio::const_buffer> buffers);

// Receives into buffers (in order, as one scattered read) what socket fd holds now, without
// waiting. Gives the number of bytes received: 0 when nothing is there yet (EAGAIN). Fails
// with asio::error::eof when the peer has closed the stream, or with the system error. The
// caller must have no other read in progress on fd.
[[nodiscard]] std::expected<std::size_t, std::error_code> receive_now(
    int fd, std::span<const asio::mutable_buffer> buffers);

// The buffers less their first n bytes, written into out (at least as long as buffers).
// Gives the part of out that holds the rest.
std::span<asio::const_buffer> skip_bytes(std::span<const asio::const_buffer> buffers, std::size_t n,
                                         std::span<asio::const_buffer> out);

}  // namespace karvel::sys
