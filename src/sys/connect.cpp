#include "sys/connect.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <optional>

#include "sys/cancellation.hpp"
#include "sys/unix_address.hpp"

namespace karvel::sys {
namespace {

constexpr auto k_nothrow = asio::experimental::as_tuple(asio::use_awaitable);
// Back-off between attempts while a listener's backlog stays full: starts short, so a
// listener that drains its queue quickly costs little, and stays short enough that a
// waiting client notices free room soon.
constexpr auto k_first_backoff = std::chrono::milliseconds(1);
constexpr auto k_max_backoff = std::chrono::milliseconds(50);

std::error_code last_error() {
  return {errno, std::system_category()};
}

}  // namespace

std::expected<UnixSocket, std::error_code> adopt_unix_socket(const asio::any_io_executor& executor,
                                                             UniqueFd fd) {
  UnixSocket socket(executor);
  std::error_code ec;
  socket.assign(asio::local::stream_protocol(), fd.get(), ec);
  if (ec) return std::unexpected(ec);
  fd.release();
  socket.non_blocking(true, ec);
  if (ec) return std::unexpected(ec);
  return socket;
}

asio::awaitable<std::expected<UnixSocket, std::error_code>> connect_unix(std::string path,
                                                                         ConnectDeadline deadline) {
  const std::error_code stopped = asio::error::operation_aborted;
  if (stop_requested(co_await asio::this_coro::cancellation_state))
    co_return std::unexpected(stopped);
  auto address = make_unix_address(path);
  if (!address) co_return std::unexpected(address.error());
  UniqueFd fd{::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
  if (!fd) co_return std::unexpected(last_error());

  auto executor = co_await asio::this_coro::executor;
  auto backoff = k_first_backoff;
  std::optional<asio::steady_timer> timer;
  for (;;) {
    if (::connect(fd.get(), address->data(), address->length) == 0) break;
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EINPROGRESS) {
      // Unix sockets complete or fail at once; this is here for completeness.
      auto socket = adopt_unix_socket(executor, std::move(fd));
      if (!socket) co_return std::unexpected(socket.error());
      auto [ec] = co_await socket->async_wait(UnixSocket::wait_write, k_nothrow);
      if (ec) co_return std::unexpected(ec);
      int pending = 0;
      socklen_t len = sizeof pending;
      if (::getsockopt(socket->native_handle(), SOL_SOCKET, SO_ERROR, &pending, &len) != 0)
        co_return std::unexpected(last_error());
      if (pending != 0) co_return std::unexpected(std::error_code(pending, std::system_category()));
      co_return std::move(*socket);
    }
    // A full backlog is not queued for a non-blocking socket: wait, then try again.
    if (err != EAGAIN) co_return std::unexpected(std::error_code(err, std::system_category()));
    auto wait = std::chrono::steady_clock::duration(backoff);
    if (deadline) {
      const auto left = *deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero())
        co_return std::unexpected(std::error_code(err, std::system_category()));
      wait = std::min(wait, left);
    }
    if (stop_requested(co_await asio::this_coro::cancellation_state))
      co_return std::unexpected(stopped);
    if (!timer) timer.emplace(executor);
    timer->expires_after(wait);
    auto [ec] = co_await timer->async_wait(k_nothrow);
    if (ec) co_return std::unexpected(ec);
    backoff = std::min(backoff * 2, k_max_backoff);
  }
  co_return adopt_unix_socket(executor, std::move(fd));
}

std::expected<UniqueFd, std::error_code> connect_unix_blocking(
    std::string_view path, std::optional<std::chrono::milliseconds> patience) {
  auto address = make_unix_address(path);
  if (!address) return std::unexpected(address.error());
  UniqueFd fd{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (!fd) return std::unexpected(last_error());
  // A blocking connect to a busy listener waits as long as the send timeout allows; the
  // timeout is cleared again once connected, so that it does not bound the caller's writes.
  const auto set_send_timeout = [&](std::chrono::milliseconds timeout) {
    const timeval value{static_cast<time_t>(timeout.count() / 1000),
                        static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
    return ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value) == 0;
  };
  if (patience) {
    // Zero would mean no limit at all: the shortest wait instead.
    if (!set_send_timeout(std::max(*patience, std::chrono::milliseconds(1))))
      return std::unexpected(last_error());
  }
  while (::connect(fd.get(), address->data(), address->length) != 0) {
    if (errno != EINTR) return std::unexpected(last_error());
  }
  if (patience && !set_send_timeout(std::chrono::milliseconds(0)))
    return std::unexpected(last_error());
  return fd;
}

}  // namespace karvel::sys
