#pragma once
// Runs one coroutine to completion on a fresh io_context and returns its result; runs one as a
// coroutine that has been asked to stop; waits for a condition inside one.

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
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

// Runs make()'s coroutine on io as a coroutine that takes stop requests as values
// (asio::this_coro::throw_if_cancelled(false)) and has been asked to stop just before. Gives
// its result, or nullopt when it was still waiting after limit.
template <class Make>
auto run_stopped(asio::io_context& io, Make make,
                 std::chrono::milliseconds limit = std::chrono::seconds(2)) {
  using T = typename decltype(make())::value_type;
  std::optional<T> result;
  asio::cancellation_signal stop;
  auto body = [&]() -> asio::awaitable<void> {
    co_await asio::this_coro::throw_if_cancelled(false);
    stop.emit(asio::cancellation_type::terminal);
    result.emplace(co_await make());
  };
  asio::co_spawn(io, body(), asio::bind_cancellation_slot(stop.slot(), asio::detached));
  io.restart();
  io.run_for(limit);
  return result;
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
