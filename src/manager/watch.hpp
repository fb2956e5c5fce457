#pragma once
// A single-value broadcast channel: one sender holds the current value, any number of
// receivers read it and wait for the next change. Waiters are woken by posting their
// completion to their own executor, never inline, so a sender may notify while it holds a
// lock that a woken waiter will take.

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

namespace karvel::manager {

namespace detail {

template <class T>
struct WatchState {
  std::mutex mutex;
  T value;
  std::uint64_t version = 0;
  bool closed = false;
  std::uint64_t next_waiter = 0;
  // Each posts its waiter's completion with the given error.
  std::list<std::pair<std::uint64_t, std::function<void(std::error_code)>>> waiters;

  explicit WatchState(T initial) : value(std::move(initial)) {}

  void wake_all_locked() {
    auto waiters_now = std::move(waiters);
    waiters.clear();
    for (auto& [id, complete] : waiters_now) complete({});
  }
};

}  // namespace detail

template <class T>
class WatchReceiver;

template <class T>
class WatchSender {
 public:
  explicit WatchSender(T initial)
      : m_state(std::make_shared<detail::WatchState<T>>(std::move(initial))) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& other) noexcept {
    close();
    m_state = std::move(other.m_state);
    return *this;
  }
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  // Dropping the sender closes the channel: waiters wake and see it gone.
  ~WatchSender() { close(); }

  // Replaces the value and wakes every waiter.
  void send(T value) {
    std::lock_guard lock(m_state->mutex);
    m_state->value = std::move(value);
    ++m_state->version;
    m_state->wake_all_locked();
  }
  T value() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->value;
  }
  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(m_state); }

 private:
  void close() {
    if (!m_state) return;
    std::lock_guard lock(m_state->mutex);
    m_state->closed = true;
    m_state->wake_all_locked();
  }

  std::shared_ptr<detail::WatchState<T>> m_state;
};

template <class T>
class WatchReceiver {
 public:
  WatchReceiver() = default;
  // The current value; the receiver has now seen it.
  T borrow_and_update() {
    std::lock_guard lock(m_state->mutex);
    m_seen = m_state->version;
    return m_state->value;
  }
  // The current value, without marking it seen.
  T value() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->value;
  }
  // Whether the sender is gone.
  bool closed() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->closed;
  }

  // Waits until a value this receiver has not seen is sent (true, and the value counts as
  // seen) or the sender is gone (false). Cancellable.
  asio::awaitable<bool> changed() {
    for (;;) {
      {
        std::lock_guard lock(m_state->mutex);
        if (m_state->version != m_seen) {
          m_seen = m_state->version;
          co_return true;
        }
        if (m_state->closed) co_return false;
      }
      co_await async_wait_change(asio::use_awaitable);
    }
  }

 private:
  friend class WatchSender<T>;
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> state)
      : m_state(std::move(state)), m_seen(m_state->version) {}

  template <class Token>
  auto async_wait_change(Token&& token) {
    return asio::async_initiate<Token, void(std::error_code)>(
        [state = m_state, seen = m_seen](auto handler) {
          using Handler = decltype(handler);
          auto executor = asio::get_associated_executor(handler);
          auto slot = asio::get_associated_cancellation_slot(handler);
          auto held = std::make_shared<std::optional<Handler>>(std::move(handler));
          auto work = std::make_shared<asio::executor_work_guard<decltype(executor)>>(executor);
          auto complete = [held, executor, work](std::error_code ec) {
            asio::post(executor, [held, work, ec]() {
              Handler h = std::move(**held);
              asio::get_associated_cancellation_slot(h).clear();
              work->reset();
              std::move(h)(ec);
            });
          };
          std::lock_guard lock(state->mutex);
          if (state->version != seen || state->closed) {
            complete({});
            return;
          }
          const std::uint64_t id = ++state->next_waiter;
          state->waiters.emplace_back(id, complete);
          if (slot.is_connected()) {
            slot.assign([weak = std::weak_ptr(state), id](asio::cancellation_type) {
              auto s = weak.lock();
              if (!s) return;
              std::lock_guard inner(s->mutex);
              for (auto it = s->waiters.begin(); it != s->waiters.end(); ++it) {
                if (it->first != id) continue;
                auto done = std::move(it->second);
                s->waiters.erase(it);
                done(asio::error::operation_aborted);
                return;
              }
            });
          }
        },
        token);
  }

  std::shared_ptr<detail::WatchState<T>> m_state;
  std::uint64_t m_seen = 0;
};

}  // namespace karvel::manager
