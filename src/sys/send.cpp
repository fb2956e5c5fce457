/*
 * Moves bytes between a stream socket and caller buffers with one non-blocking sendmsg or recvmsg,
 * never waiting for readiness. send_now and receive_now share transfer_now, which gathers the
 * buffers and maps EAGAIN to a count of 0; receive_now also maps a 0-byte read to eof. skip_bytes
 * trims the bytes already sent so that a partial send can resume.
 */
#include "sys/send.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <asio/error.hpp>
#include <cerrno>
#include <vector>

namespace karvel::sys {

namespace {

// One scattered or gathered transfer through call(msghdr&) (sendmsg or recvmsg on the
// caller's socket) over the non-empty buffers, retried on EINTR. Gives the bytes moved, 0
// when the socket is not ready (EAGAIN) or there is nothing to move.
template <class Buffer, class Call>
[[nodiscard]] std::expected<std::size_t, std::error_code> transfer_now(
    std::span<const Buffer> buffers, Call call) {
  // Up to eight buffers fit in this stack array; more spill into the heap vector.
  iovec vectors[8];
  std::vector<iovec> many;
  iovec* iov = vectors;
  if (buffers.size() > std::size(vectors)) {
    many.resize(buffers.size());
    iov = many.data();
  }
  std::size_t count = 0;
  for (const auto& buffer : buffers) {
    if (buffer.size() == 0) continue;
    // Empty buffers take no iovec slot; the const_cast only fits iovec's non-const pointer, and
    // sendmsg only reads through it.
    iov[count++] = iovec{const_cast<void*>(buffer.data()), buffer.size()};
  }
  if (count == 0) return 0;
  msghdr message{};
  message.msg_iov = iov;
  message.msg_iovlen = count;
  for (;;) {
    const ssize_t n = call(message);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return std::unexpected(std::error_code(errno, std::system_category()));
  }
}

}  // namespace

std::expected<std::size_t, std::error_code> send_now(int fd,
                                                     std::span<const asio::const_buffer> buffers) {
  return transfer_now(buffers, [fd](msghdr& message) {
    return ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
  });
}

std::expected<std::size_t, std::error_code> receive_now(
    int fd, std::span<const asio::mutable_buffer> buffers) {
  bool ended = false;
  auto got = transfer_now(buffers, [fd, &ended](msghdr& message) {
    const ssize_t n = ::recvmsg(fd, &message, MSG_DONTWAIT);
    ended = n == 0;
    return n;
  });
  // ended is set only when recvmsg actually ran and returned 0, so all-empty buffers give 0, not
  // eof.
  if (got && ended) return std::unexpected(make_error_code(asio::error::eof));
  return got;
}

std::span<asio::const_buffer> skip_bytes(std::span<const asio::const_buffer> buffers, std::size_t n,
                                         std::span<asio::const_buffer> out) {
  std::size_t used = 0;
  for (const auto& buffer : buffers) {
    if (n >= buffer.size()) {
      n -= buffer.size();
      continue;
    }
    // Whole buffers inside the first n bytes are dropped (empty ones too), and the one holding
    // byte n is cut. Example: sizes 3, 5, 4 with n = 6 leave out holding sizes 2 and 4.
    out[used++] = buffer + n;
    n = 0;
  }
  return out.first(used);
}

}  // namespace karvel::sys
