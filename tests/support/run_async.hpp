#pragma once
// Runs one coroutine to completion on a fresh io_context and returns its result.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <exception>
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

}  // namespace karvel::testing
