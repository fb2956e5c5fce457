#include "sys/send.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <asio/error.hpp>
#include <cerrno>
#include <vector>

namespace karvel::sys {

namespace {

// The non-empty buffers as iovecs: in vectors when they fit, else in many.
template <class Buffer>
std::span<iovec> io_vectors(std::span<const Buffer> buffers, std::span<iovec, 8> vectors,
                            std::vector<iovec>& many) {
  std::span<iovec> out = vectors;
  if (buffers.size() > vectors.size()) {
    many.resize(buffers.size());
    out = many;
  }
  std::size_t count = 0;
  for (const auto& buffer : buffers) {
    if (buffer.size() == 0) continue;
    out[count++] = iovec{const_cast<void*>(buffer.data()), buffer.size()};
  }
  return out.first(count);
}

}  // namespace

std::expected<std::size_t, std::error_code> send_now(int fd,
                                                     std::span<const asio::const_buffer> buffers) {
  iovec vectors[8];
  std::vector<iovec> many;
  const std::span<iovec> iov = io_vectors(buffers, std::span<iovec, 8>(vectors), many);
  if (iov.empty()) return 0;
  msghdr message{};
  message.msg_iov = iov.data();
  message.msg_iovlen = iov.size();
  for (;;) {
    const ssize_t n = ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return std::unexpected(std::error_code(errno, std::system_category()));
  }
}

std::expected<std::size_t, std::error_code> receive_now(
    int fd, std::span<const asio::mutable_buffer> buffers) {
  iovec vectors[8];
  std::vector<iovec> many;
  const std::span<iovec> iov = io_vectors(buffers, std::span<iovec, 8>(vectors), many);
  if (iov.empty()) return 0;
  msghdr message{};
  message.msg_iov = iov.data();
  message.msg_iovlen = iov.size();
  for (;;) {
    const ssize_t n = ::recvmsg(fd, &message, MSG_DONTWAIT);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) return std::unexpected(make_error_code(asio::error::eof));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return std::unexpected(std::error_code(errno, std::system_category()));
  }
}

std::span<asio::const_buffer> skip_bytes(std::span<const asio::const_buffer> buffers, std::size_t n,
                                         std::span<asio::const_buffer> out) {
  std::size_t used = 0;
  for (const auto& buffer : buffers) {
    if (n >= buffer.size()) {
      n -= buffer.size();
      continue;
    }
    out[used++] = buffer + n;
    n = 0;
  }
  return out.first(used);
}

}  // namespace karvel::sys
