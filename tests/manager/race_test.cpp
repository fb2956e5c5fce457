// The attempt race with fake attempts: sequence order, the 40 ms grace after a signature,
// staggered starts, and every attempt stopped when the race ends or is abandoned.

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <map>

#include "manager/unified.hpp"
#include "support/run_async.hpp"

namespace karvel::manager {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A canned attempt outcome: the fake attempt sleeps for `after` and then reports `kind`.
struct Fake {
  std::chrono::milliseconds after;
  AttemptKind kind;
};

// Start offsets are measured from `zero` and keyed by provider, and `finished` lists providers in
// completion order. An attempt destroyed while it is still sleeping never appears in `finished`,
// which is how the tests detect aborted attempts.
struct Log {
  std::map<std::string, Clock::duration> started;
  std::vector<std::string> finished;
  Clock::time_point zero = Clock::now();
};

// Each attempt records its start offset, then looks up its fake by provider. `fakes.at` throws for
// a provider with no fake. It then sleeps on a steady timer, records its finish and returns a
// one-byte signature only for Signed. The capture copies `fakes`, so the runner does not depend on
// the caller's map.
AttemptRunner fake_runner(std::map<std::string, Fake> fakes, Log* log) {
  return [fakes, log](SignAttempt a) -> asio::awaitable<AttemptResult> {
    log->started[a.provider] = Clock::now() - log->zero;
    const Fake f = fakes.at(a.provider);
    asio::steady_timer t(co_await asio::this_coro::executor, f.after);
    co_await t.async_wait(asio::use_awaitable);
    log->finished.push_back(a.provider);
    co_return AttemptResult{f.kind, f.kind == AttemptKind::Signed ? base::Bytes{1} : base::Bytes{}};
  };
}

// Every socket points under /nonexistent, so no real agent can be reached. The `load_history`
// result is dereferenced without a check.
Manager make_manager() {
  UnifiedConfig c;
  c.agent.socket_path = "/nonexistent/a.sock";
  c.agent.management_socket = "/nonexistent/m.sock";
  c.agent.native_agent = "/nonexistent/n.sock";
  c.ssh_agent.socket_path = "/nonexistent/p.sock";
  return *Manager::load_history(c, std::nullopt);
}

// Begins an operation so that the attempts carry a real operation id. It then drives
// `race_attempts` to completion through `run_async` and keeps only the resulting kind.
AttemptKind race(std::map<std::string, Fake> fakes, std::vector<std::string> order, Mode mode,
                 std::uint64_t stagger, Log* log, Manager m = make_manager()) {
  auto begun = m.begin_operation("f", "s", "d", "h", 0);
  SignAttempt base;
  base.operation_id = begun->id;
  return karvel::testing::run_async([&]() -> asio::awaitable<AttemptKind> {
    auto r = co_await race_attempts(base, order, mode, stagger, m, fake_runner(fakes, log));
    co_return r.kind;
  });
}

// Example: tok signs at 20 ms and phone refuses at 30 ms, 10 ms later and inside the 40 ms grace,
// so the refusal wins. At 120 ms the refusal comes 100 ms after the signature, outside the grace,
// so Signed stands.
TEST(Race, RefusalWithinTheGraceWindowOverrulesASignature) {
  Log soon, late;
  EXPECT_EQ(race({{"tok", {20ms, AttemptKind::Signed}}, {"phone", {30ms, AttemptKind::Rejected}}},
                 {"phone", "tok"}, Mode::parallel, 0, &soon),
            AttemptKind::Rejected);
  EXPECT_EQ(race({{"tok", {20ms, AttemptKind::Signed}}, {"phone", {120ms, AttemptKind::Rejected}}},
                 {"phone", "tok"}, Mode::parallel, 0, &late),
            AttemptKind::Signed);
  // The race ended at tok's signature plus the grace, well before phone's 120 ms timer, so phone
  // never reached its finish.
  EXPECT_EQ(late.finished, std::vector<std::string>{"tok"});  // the phone attempt was aborted
}

TEST(Race, FailuresFallThroughAndTheSignerIsRecorded) {
  Manager m = make_manager();
  Log log;
  EXPECT_EQ(race({{"a", {5ms, AttemptKind::Failed}}, {"b", {15ms, AttemptKind::Signed}}},
                 {"a", "b"}, Mode::parallel, 0, &log, m),
            AttemptKind::Signed);
  EXPECT_EQ(m.operations().back().provider, "b");
  Log none;
  // An empty provider order has nothing to run and ends as Failed.
  EXPECT_EQ(race({}, {}, Mode::parallel, 0, &none), AttemptKind::Failed);
  Log all_failed;
  // A single failing attempt in staggered mode still ends as Failed, without waiting on the
  // stagger for a next provider.
  EXPECT_EQ(race({{"a", {1ms, AttemptKind::Failed}}}, {"a"}, Mode::staggered, 10, &all_failed),
            AttemptKind::Failed);
}

// In sequence mode, a's failure falls through to b. b's refusal is an answer, so c never runs and
// b is recorded as the provider.
TEST(Race, SequenceStopsAtTheFirstAnswer) {
  Manager m = make_manager();
  Log log;
  EXPECT_EQ(race({{"a", {1ms, AttemptKind::Failed}},
                  {"b", {1ms, AttemptKind::Rejected}},
                  {"c", {1ms, AttemptKind::Signed}}},
                 {"a", "b", "c"}, Mode::sequence, 0, &log, m),
            AttemptKind::Rejected);
  EXPECT_EQ(log.finished, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(m.operations().back().provider, "b");
}

TEST(Race, StaggeredStartsAndAbortsTheLaterOnes) {
  Log log;
  // The stagger is long next to b's answer and its grace window, so c is still waiting
  // when b signs even on a slow, loaded machine.
  EXPECT_EQ(race({{"a", {5s, AttemptKind::Failed}},
                  {"b", {10ms, AttemptKind::Signed}},
                  {"c", {10ms, AttemptKind::Signed}}},
                 {"a", "b", "c"}, Mode::staggered, 1000, &log),
            AttemptKind::Signed);
  ASSERT_TRUE(log.started.contains("b"));
  // b is second in the order, so with a stagger of 1000 it starts no earlier than 1000 ms after
  // the race began.
  EXPECT_GE(log.started["b"], 1000ms);
  EXPECT_FALSE(log.started.contains("c"));  // still sleeping when b signed: aborted
  EXPECT_EQ(log.finished, std::vector<std::string>{"b"});
}

// The race competes with a 50 ms timer through `||`. When the timer wins, the race coroutine is
// cancelled, and both 5 s attempts must be torn down with it.
TEST(Race, AbandonedRaceStopsItsAttempts) {
  Manager m = make_manager();
  auto begun = m.begin_operation("f", "s", "d", "h", 0);
  SignAttempt base;
  base.operation_id = begun->id;
  Log log;
  auto runner =
      fake_runner({{"a", {5s, AttemptKind::Signed}}, {"b", {5s, AttemptKind::Signed}}}, &log);
  const auto start = Clock::now();
  const bool timer_won = karvel::testing::run_async([&]() -> asio::awaitable<bool> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer t(co_await asio::this_coro::executor, 50ms);
    std::vector<std::string> providers{"a", "b"};
    auto r = co_await (race_attempts(base, providers, Mode::parallel, 0, m, runner) ||
                       t.async_wait(asio::use_awaitable));
    // Index 1 of the `||` result variant is the timer branch.
    co_return r.index() == 1;
  });
  EXPECT_TRUE(timer_won);
  EXPECT_TRUE(log.finished.empty());
  // 3 s is well under the 5 s the attempts would sleep, so the context could only finish this
  // early if they were destroyed.
  EXPECT_LT(Clock::now() - start, 3s);  // the io_context ran dry: nothing kept running
}

}  // namespace
}  // namespace karvel::manager
