/*
 * Turns a listening Unix socket into an asio acceptor and runs the accept loop that hands each
 * connection to a handler. The loop waits for readability, then calls accept4 itself so the new
 * descriptor is close-on-exec from the start, and sorts failures into retry, pause or return. Each
 * accepted descriptor is wrapped in a socket on the executor that runtime.next() gives, and the
 * handler is spawned there detached, so the loop never waits for a connection to end.
 */
#include "sys/accept_loop.hpp"

#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <string>
#include <utility>

#include "base/log.hpp"
#include "sys/accept_errors.hpp"

namespace karvel::sys {

std::expected<UnixAcceptor, std::error_code> adopt_listener(asio::io_context& context,
                                                            UniqueFd fd) {
  UnixAcceptor acceptor(context);
  std::error_code ec;
  acceptor.assign(asio::local::stream_protocol(), fd.get(), ec);
  if (ec) return std::unexpected(ec);
  // Ownership passes to the acceptor only after assign succeeds; on failure fd still owns the
  // descriptor and closes it.
  fd.release();
  return acceptor;
}

asio::awaitable<std::error_code> accept_connections(UnixAcceptor& listener, Runtime& runtime,
                                                    std::string_view log_target,
                                                    OtherAcceptErrors other,
                                                    ConnectionHandler handler) {
  constexpr auto k_nothrow = asio::experimental::as_tuple(asio::use_awaitable);
  // The text is copied because the coroutine runs across suspensions and may outlive the text that
  // the view refers to.
  const std::string target(log_target);
  asio::steady_timer pause(listener.get_executor());
  AcceptErrorEpisodes episodes;
  std::error_code ec;
  // Non-blocking, so an accept4 after a readiness already used up by another accept returns EAGAIN
  // instead of stalling the loop.
  listener.non_blocking(true, ec);
  if (ec) co_return ec;
  for (;;) {
    auto [waited] = co_await listener.async_wait(UnixAcceptor::wait_read, k_nothrow);
    if (waited) co_return waited;
    const int fd = ::accept4(listener.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      // Gone before it was taken, or nothing there after all: wait for the next one.
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED) continue;
      // asio's system category is used here so that is_transient_accept_error recognises the
      // number.
      ec = std::error_code(err, asio::error::get_system_category());
      if (!is_transient_accept_error(ec)) {
        if (other == OtherAcceptErrors::end_loop) co_return ec;
        base::log::error(target, fmt::format("accept error: {}", ec.message()));
        continue;
      }
      if (episodes.begins_episode(AcceptErrorEpisodes::Clock::now()))
        base::log::error(target, fmt::format("accept error: {}", ec.message()));
      pause.expires_after(k_accept_pause);
      auto [paused] = co_await pause.async_wait(k_nothrow);
      if (paused) co_return paused;
      continue;
    }
    auto& executor = runtime.next();
    UnixSocket client(executor);
    // The raw fd has no owner yet, so it is closed by hand when assign fails.
    client.assign(asio::local::stream_protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      continue;
    }
    asio::co_spawn(executor, handler(std::move(client)), asio::detached);
  }
}

}  // namespace karvel::sys
