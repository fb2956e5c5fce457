/*
 * Creates a connected, close-on-exec Unix stream pair and wraps each end in an asio socket on the
 * given executor.
 */
#include "sys/unix_socket.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <system_error>

#include "sys/os_error.hpp"

namespace karvel::sys {

std::expected<std::pair<UnixSocket, UnixSocket>, std::error_code> socket_pair(
    const asio::any_io_executor& executor) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    return std::unexpected(last_os_error());
  UnixSocket first(executor), second(executor);
  std::error_code ec1, ec2;
  first.assign(asio::local::stream_protocol(), fds[0], ec1);
  second.assign(asio::local::stream_protocol(), fds[1], ec2);
  if (ec1 || ec2) {
    // A descriptor that assign did not take is closed here; one it took is closed by its socket
    // when that socket goes out of scope.
    if (!first.is_open()) ::close(fds[0]);
    if (!second.is_open()) ::close(fds[1]);
    return std::unexpected(ec1 ? ec1 : ec2);
  }
  return std::pair<UnixSocket, UnixSocket>(std::move(first), std::move(second));
}

}  // namespace karvel::sys
