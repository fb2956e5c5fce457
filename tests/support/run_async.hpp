#pragma once
// Runs one coroutine to completion on a fresh io_context and returns its result; waits for a
// condition inside one.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <utility>

namespace karvel::testing {

template <class Make>
auto run_async(Make make) {
  asio::io_context io;
  using Awaitable = decltype(make());
  using T = typename Awaitable::value_type;
  std::optional<T> result;
  std::exception_ptr failure;
  auto body = [&]() -> asio::awaitable<void> {
    try {
      result.emplace(co_await make());
    } catch (...) {
      failure = std::current_exception();
    }
  };
  asio::co_spawn(io, body(), asio::detached);
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

// Waits (without blocking the executor) until pred holds or the limit passes; gives pred().
inline asio::awaitable<bool> eventually(
    std::function<bool()> pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (auto until = std::chrono::steady_clock::now() + limit;
       std::chrono::steady_clock::now() < until && !pred();) {
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return pred();
}

}  // namespace karvel::testing
