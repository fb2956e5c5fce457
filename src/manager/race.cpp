/*
 * Runs a sign attempt for each provider of one operation, either one after another or as
 * concurrent tasks, and reduces their results to one. In the concurrent modes each attempt is
 * spawned with its own cancellation signal and reports through its completion handler into a
 * shared RaceState. The race loop takes those reports in arrival order and sleeps on a timer that
 * each handler cancels. Before a normal return, stop_all aborts the remaining attempts and waits
 * until the running count is zero.
 */
#include "manager/race.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <optional>

namespace karvel::manager {
namespace {

using namespace asio::experimental::awaitable_operators;

// Joins the names with " | " for the operation's provider field while attempts race: {"native",
// "phone"} gives "native | phone", and an empty list gives an empty string.
std::string join_providers(const std::vector<std::string>& providers) {
  std::string out;
  for (const std::string& p : providers) {
    if (!out.empty()) out += " | ";
    out += p;
  }
  return out;
}

}  // namespace

namespace {

// The shared state of one racing set of attempts; the attempt tasks and the race hold it.
struct RaceState {
  // The timer never expires by itself; it only serves as a wakeup that a finishing attempt
  // cancels.
  explicit RaceState(const asio::any_io_executor& executor) : wake(executor) {
    wake.expires_at(asio::steady_timer::time_point::max());
  }
  asio::steady_timer wake;  // cancelled whenever an attempt ends
  // Reports in completion order, paired with the provider index so that the winner's name can be
  // recorded.
  std::vector<std::pair<std::size_t, std::optional<AttemptResult>>> ended;  // nullopt: aborted
  // Each signal is held by pointer so that it keeps its address when the vector grows, because the
  // slot bound to its attempt refers to it.
  std::vector<std::unique_ptr<asio::cancellation_signal>> signals;
  // Counts the spawned attempts whose completion handler has not run yet.
  std::size_t running = 0;

  void abort_all() {
    // Terminal cancellation is emitted on every signal, including the signals of attempts that
    // have already finished.
    for (auto& signal : signals) signal->emit(asio::cancellation_type::terminal);
  }
};

// Aborts every attempt still running when the race ends early, also when it is itself
// cancelled.
struct AbortOnExit {
  std::shared_ptr<RaceState> state;
  ~AbortOnExit() { state->abort_all(); }
};

// Waits until an attempt ends or the deadline passes.
asio::awaitable<void> wait_for_attempt(std::shared_ptr<RaceState> state,
                                       asio::steady_timer::time_point deadline) {
  asio::steady_timer limit(state->wake.get_executor(), deadline);
  constexpr auto k_nothrow = asio::experimental::as_tuple(asio::use_awaitable);
  // A handler may already have run since the caller last checked, so the wait is skipped when
  // reports are queued or nothing runs; otherwise it could sleep until the deadline for nothing.
  if (state->ended.empty() && state->running > 0) {
    state->wake.expires_at(asio::steady_timer::time_point::max());
    // Whichever wait finishes first cancels the other; as_tuple turns the resulting cancellation
    // error into a value instead of an exception.
    co_await (state->wake.async_wait(k_nothrow) || limit.async_wait(k_nothrow));
  }
}

// Aborts what runs and waits until every attempt has stopped.
asio::awaitable<void> stop_all(std::shared_ptr<RaceState> state) {
  state->abort_all();
  while (state->running > 0) {
    // Results that arrive while stopping are thrown away; only the running count matters here.
    state->ended.clear();
    co_await wait_for_attempt(state, asio::steady_timer::time_point::max());
  }
}

}  // namespace

asio::awaitable<AttemptResult> race_attempts(SignAttempt base, std::vector<std::string> providers,
                                             Mode mode, std::uint64_t stagger_ms, Manager manager,
                                             AttemptRunner runner) {
  // Sequence mode: a Failed attempt moves on to the next provider, while Signed or Rejected is
  // returned at once. If every provider fails, or the list is empty, a default AttemptResult is
  // returned.
  if (mode == Mode::sequence) {
    for (const std::string& provider : providers) {
      manager.set_provider(base.operation_id, provider);
      SignAttempt attempt = base;
      attempt.provider = provider;
      AttemptResult result = co_await runner(std::move(attempt));
      if (result.kind != AttemptKind::Failed) co_return result;
    }
    co_return AttemptResult{};
  }

  manager.set_provider(base.operation_id, join_providers(providers));
  auto executor = co_await asio::this_coro::executor;
  auto state = std::make_shared<RaceState>(executor);
  AbortOnExit guard{state};
  for (std::size_t i = 0; i < providers.size(); ++i) {
    SignAttempt attempt = base;
    attempt.provider = providers[i];
    // Staggered mode delays the i-th provider by i * stagger_ms: with 500, three providers start
    // at 0, 500 and 1000 ms. Parallel mode starts them all at once.
    const auto delay = std::chrono::milliseconds(mode == Mode::staggered ? i * stagger_ms : 0);
    // The lambda captures nothing and takes its arguments by value, so the coroutine frame owns
    // its inputs after this loop iteration ends.
    auto task = [](SignAttempt a, std::chrono::milliseconds d,
                   AttemptRunner run) -> asio::awaitable<AttemptResult> {
      asio::steady_timer sleep(co_await asio::this_coro::executor, d);
      co_await sleep.async_wait(asio::use_awaitable);
      AttemptResult r = co_await run(std::move(a));
      co_return r;
    };
    state->signals.push_back(std::make_unique<asio::cancellation_signal>());
    ++state->running;
    asio::co_spawn(
        executor, task(std::move(attempt), delay, runner),
        asio::bind_cancellation_slot(state->signals.back()->slot(),
                                     [state, i](std::exception_ptr failure, AttemptResult result) {
                                       // The captured shared_ptr keeps the state alive even when
                                       // the race has already returned. An attempt that ended with
                                       // an exception, cancellation included, is reported as
                                       // nullopt.
                                       --state->running;
                                       if (failure)
                                         state->ended.emplace_back(i, std::nullopt);
                                       else
                                         state->ended.emplace_back(i, std::move(result));
                                       state->wake.cancel();
                                     }));
  }

  std::optional<AttemptResult> signature;
  auto deadline = asio::steady_timer::time_point::max();
  for (;;) {
    // The loop ends when nothing is queued and either no attempt runs or a signature is held and
    // its grace window has passed.
    if (state->ended.empty()) {
      if (state->running == 0 || (signature && asio::steady_timer::clock_type::now() >= deadline))
        break;
      co_await wait_for_attempt(state, deadline);
      continue;
    }
    auto [index, result] = std::move(state->ended.front());
    state->ended.erase(state->ended.begin());
    // An attempt that ended abnormally stops the race; a signature already held is still returned.
    if (!result) break;  // an attempt ended abnormally
    // A refusal wins even over an earlier signature whose grace window is still open.
    if (result->kind == AttemptKind::Rejected) {
      co_await stop_all(state);
      co_return AttemptResult{AttemptKind::Rejected, {}};
    }
    // Only the first signature is kept, and it starts the window. Signed at t, a refusal reported
    // at t + 30 ms still wins; once t + 40 ms has passed with nothing queued, the loop ends.
    if (result->kind == AttemptKind::Signed && !signature) {
      manager.set_provider(base.operation_id, providers[index]);
      signature = std::move(*result);
      deadline = asio::steady_timer::clock_type::now() + k_signature_grace;
    }
  }
  co_await stop_all(state);
  if (signature) co_return std::move(*signature);
  co_return AttemptResult{};
}

asio::awaitable<AttemptResult> race_provider_attempts(SignAttempt base,
                                                      std::vector<std::string> providers, Mode mode,
                                                      Manager manager) {
  // The value is read before base is moved into the call, because the order in which arguments are
  // evaluated is unspecified.
  const std::uint64_t stagger_ms = base.config->agent().stagger_ms;
  AttemptResult r = co_await race_attempts(std::move(base), std::move(providers), mode, stagger_ms,
                                           std::move(manager), run_sign_attempt);
  co_return r;
}

}  // namespace karvel::manager
