#include "sys/runtime.hpp"

#include <signal.h>

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <asio/signal_set.hpp>
#include <mutex>
#include <optional>
#include <thread>

namespace karvel::sys {

Runtime::Runtime(std::size_t executors, StopSignals stop_signals) : m_stop_signals(stop_signals) {
  // A write to a peer that went away must fail in the writer, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  executors = std::max<std::size_t>(executors, 1);
  m_contexts.reserve(executors);
  // A concurrency hint of 1: each io_context is run by exactly one thread.
  for (std::size_t i = 0; i < executors; ++i)
    m_contexts.push_back(std::make_unique<asio::io_context>(1));
}

Runtime::~Runtime() = default;

std::size_t Runtime::server_executors() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 64);
}

asio::io_context& Runtime::next() {
  return *m_contexts[m_next.fetch_add(1, std::memory_order_relaxed) % m_contexts.size()];
}

void Runtime::stop() {
  for (auto& context : m_contexts) context->stop();
}

void Runtime::run() {
  for (auto& context : m_contexts) context->restart();
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (auto& context : m_contexts) guards.push_back(asio::make_work_guard(*context));

  // Without the set, no handler is installed: the signals keep the action they had.
  std::optional<asio::signal_set> signals;
  if (m_stop_signals == StopSignals::stop_executors) {
    signals.emplace(main(), SIGINT, SIGTERM);
    signals->async_wait([this](std::error_code ec, int signal) {
      if (ec) return;
      m_stop_signal = signal;
      stop();
    });
  }

  std::mutex failure_lock;
  std::exception_ptr failure;
  const auto keep_failure = [&] {
    std::lock_guard lock(failure_lock);
    if (!failure) failure = std::current_exception();
    // A handler that throws is a bug: the whole runtime ends and run() rethrows.
    stop();
  };
  std::vector<std::thread> threads;
  threads.reserve(m_contexts.size() - 1);
  for (std::size_t i = 1; i < m_contexts.size(); ++i) {
    threads.emplace_back([this, i, &keep_failure] {
      try {
        m_contexts[i]->run();
      } catch (...) {
        keep_failure();
      }
    });
  }
  try {
    main().run();
  } catch (...) {
    keep_failure();
  }
  for (auto& thread : threads) thread.join();
  std::error_code ignored;
  if (signals) signals->cancel(ignored);
  if (failure) std::rethrow_exception(failure);
}

void reraise_stop_signal(int signal) {
  if (signal == 0) return;
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

}  // namespace karvel::sys
