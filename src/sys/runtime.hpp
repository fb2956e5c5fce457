#pragma once
// The program runtime every program starts through: a set of single-threaded executors (one
// per core for servers, one for one-shot programs) and SIGPIPE ignored. In a server
// SIGINT/SIGTERM stop every executor so that the program ends through its normal return
// path; a one-shot program keeps their default action, so an interrupt ends it at once,
// whatever it is blocked in, and nothing is sent after it.
//
// A connection lives on one executor, so its coroutines never run at once and need no
// strand; a request never crosses threads.

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

namespace karvel::sys {

// What SIGINT and SIGTERM do while the runtime runs.
enum class StopSignals {
  // Servers: every executor stops after its current handler, run() returns and
  // stop_signal() names the signal; the program cleans up, then reraise_stop_signal().
  stop_executors,
  // One-shot programs: the runtime installs nothing. Their blocking work runs on the
  // runtime's thread, where a handled signal would wait for the next suspension (and be
  // lost if none came); the default action ends the process in any blocking call.
  default_action,
};

class Runtime {
 public:
  // executors single-threaded io_contexts, at least 1. Ignores SIGPIPE for the process.
  explicit Runtime(std::size_t executors, StopSignals stop_signals = StopSignals::stop_executors);
  // One executor per core (at least 2 at most 64), for servers.
  static std::size_t server_executors();

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  // The first executor: the one run() and block_on() drive from the calling thread.
  asio::io_context& main() { return *m_contexts.front(); }
  // The executor for the next connection, in turn.
  asio::io_context& next();
  std::size_t size() const { return m_contexts.size(); }

  // Runs every executor (the first on the calling thread, each other on a thread of its
  // own) until stop() or, with StopSignals::stop_executors, SIGINT/SIGTERM, then joins the
  // threads. Executors stay up while idle. Exceptions escaping a handler are rethrown here
  // after every thread has ended.
  void run();
  // Ends run(): every executor stops after its current handler. Safe from any thread.
  void stop();
  // The signal that stopped the runtime, or 0 (always 0 with StopSignals::default_action).
  int stop_signal() const { return m_stop_signal.load(); }

  // Runs task on the main executor together with the others until it completes, and
  // returns its value (for void, an empty struct). nullopt when SIGINT/SIGTERM stopped the
  // runtime first (only with StopSignals::stop_executors). An exception thrown by the task
  // is rethrown.
  template <class T>
  auto block_on(asio::awaitable<T> task);

 private:
  std::vector<std::unique_ptr<asio::io_context>> m_contexts;
  StopSignals m_stop_signals;
  std::atomic<std::size_t> m_next{0};
  std::atomic<int> m_stop_signal{0};
};

// Ends the process the way the stop signal would have, after the program's cleanup: the
// signal's default action is restored and the signal raised again. Does nothing for 0.
void reraise_stop_signal(int signal);

namespace detail {
struct Done {};
template <class T>
using BlockOnValue = std::conditional_t<std::is_void_v<T>, Done, T>;
}  // namespace detail

template <class T>
auto Runtime::block_on(asio::awaitable<T> task) {
  using Value = detail::BlockOnValue<T>;
  std::optional<Value> result;
  std::exception_ptr failure;
  auto wrapper = [](asio::awaitable<T> inner, std::optional<Value>& out) -> asio::awaitable<void> {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(inner);
      out.emplace();
    } else {
      out.emplace(co_await std::move(inner));
    }
  };
  asio::co_spawn(main(), wrapper(std::move(task), result), [&](std::exception_ptr e) {
    failure = e;
    stop();
  });
  run();
  if (failure) std::rethrow_exception(failure);
  return result;
}

}  // namespace karvel::sys
