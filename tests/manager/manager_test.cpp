// The manager's operations: begin, commit, cancel, finish, the limits, pruning, the status
// object, and many tasks at once on several threads with waiters that call back in.

#include "manager/manager.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <thread>

#include "base/json_write.hpp"
#include "manager/validate.hpp"
#include "provider_fixture.hpp"
#include "support/standin.hpp"
#include "support/unified_config.hpp"

namespace karvel::manager {
namespace {

UnifiedConfig minimal_config() {
  return karvel::testing::unreachable_unified_config();
}

// Without a path, no history file is read or written;
// FinishWritesTheHistoryOnlyWithAConfigurationPath relies on this.
Manager make(std::optional<std::filesystem::path> path = {}) {
  auto m = Manager::load_history(minimal_config(), std::move(path));
  EXPECT_TRUE(m) << m.error();
  return std::move(*m);
}

// The revision defaults to 0, matching a fresh manager; passing nullopt skips the revision check,
// as RevisionChangesRefuseBeginAndCommit shows.
std::optional<Manager::Begun> begin(Manager& m, std::optional<std::uint64_t> revision = 0) {
  return m.begin_operation("SHA256:k", "ssh", "u@prod", std::string(64, 'a'), revision);
}

// load_history validates the configuration before it builds a manager, so an unknown preference
// refuses the whole load.
TEST(Manager, RefusesAnInvalidConfiguration) {
  UnifiedConfig c = minimal_config();
  c.agent.preference = "phone_only";
  auto m = Manager::load_history(c, std::nullopt);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), "Unknown provider preference");
}

// An operation starts waiting, becomes committed only at the current revision, and then gets its
// final state from finish_operation. Cancel succeeds only while the operation is in flight.
TEST(Manager, OperationLifecycle) {
  Manager m = make();
  auto a = begin(m);
  ASSERT_TRUE(a);
  // Ids are version 7 UUIDs, which order by creation time.
  EXPECT_EQ(a->id.version(), 7u);
  auto ops = m.operations();
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].state, "waiting");
  EXPECT_EQ(ops[0].capability, "Use the selected credential for this exact signing operation");
  // Start and finish times carry a +00:00 offset.
  EXPECT_TRUE(ops[0].started.ends_with("+00:00")) << ops[0].started;
  EXPECT_FALSE(ops[0].finished);

  m.set_provider(a->id, "phone");
  EXPECT_FALSE(m.commit(a->id, 1));  // old revision
  EXPECT_TRUE(m.commit(a->id, 0));
  EXPECT_EQ(m.operations()[0].state, "committed");
  EXPECT_FALSE(m.cancel(a->id));  // no longer in flight
  EXPECT_FALSE(m.commit(a->id, 0));
  m.finish_operation(a->id, "signature-returned", "Other owned attempts closed");
  ops = m.operations();
  EXPECT_EQ(ops[0].state, "signature-returned");
  EXPECT_EQ(ops[0].provider, "phone");
  EXPECT_EQ(ops[0].cleanup, "Other owned attempts closed");
  ASSERT_TRUE(ops[0].finished);
  EXPECT_TRUE(ops[0].finished->ends_with("+00:00"));

  // A cancelled operation stays waiting and in flight: cancel keeps answering true, its cancelled
  // watch reads true, and commit is refused. Finishing it closes the watch.
  auto b = begin(m);
  ASSERT_TRUE(b);
  EXPECT_TRUE(m.cancel(b->id));
  EXPECT_TRUE(m.cancel(b->id));  // still in flight
  EXPECT_TRUE(b->cancelled.value());
  EXPECT_FALSE(m.commit(b->id, 0));
  EXPECT_EQ(m.operations()[1].state, "waiting");
  m.finish_operation(b->id, "cancelled",
                     "Owned attempts closed; native pinentry cleanup not guaranteed");
  EXPECT_TRUE(b->cancelled.closed());
  // The nil UUID matches no operation.
  EXPECT_FALSE(m.cancel(base::Uuid{}));
}

// Validation compiles each revision once into a shared CompiledConfig holding the parsed pins,
// phone keys and command keys. The lookup functions return pointers into that object.
TEST(Manager, OneCompiledConfigurationPerRevision) {
  const testing::Key phone{0x42}, command{0x21};
  const testing::Server server;
  UnifiedConfig c = minimal_config();
  c.ssh_agent.destinations.push_back(server.pin());
  c.ssh_agent.remote_keys.push_back({phone.line("pixel"), std::nullopt});
  c.agent.remote_grants[phone.fingerprint()] = {server.label};
  c.agent.commands.push_back({"tok", command.line(), {"/bin/true"}, false});
  auto m = Manager::load_history(c, std::nullopt);
  ASSERT_TRUE(m) << m.error();

  // Validation keeps what it parsed: the pins, the phone keys and the command keys.
  const ConfigRef first = m->compiled();
  ASSERT_EQ(first->pins.size(), 1u);
  EXPECT_EQ(first->pins[0].host_key_blob, server.host.blob());
  ASSERT_EQ(first->remote_keys->size(), 1u);
  EXPECT_EQ((*first->remote_keys)[0].label, "pixel");
  // remote_key searches only the phone keys, so a key listed only under commands gives nullptr.
  EXPECT_EQ(first->remote_key(phone.blob()), &(*first->remote_keys)[0]);
  EXPECT_EQ(first->remote_key(command.blob()), nullptr);
  ASSERT_NE(first->command_key("tok"), nullptr);
  EXPECT_EQ(first->command_key("tok")->fingerprint, command.fingerprint());
  EXPECT_EQ(first->command_key("tok")->label, "tok");
  EXPECT_EQ(first->source, c);

  // A snapshot shares the revision's configuration; a new configuration replaces it whole.
  EXPECT_EQ(m->snapshot().config, first);
  EXPECT_EQ(m->compiled(), first);
  // Replacing the configuration moves the revision to 1 and builds a new compiled object instead
  // of editing the old one.
  m->replace_config(*validate_unified_config(minimal_config()));
  const Manager::Snapshot next = m->snapshot();
  EXPECT_EQ(next.revision, 1u);
  EXPECT_NE(next.config, first);
  EXPECT_TRUE(next.config->pins.empty());
  EXPECT_EQ(first->pins.size(), 1u);  // what a request in flight still holds
}

// A configuration change bumps the revision, wakes subscribers and cancels the in-flight
// operation. A begin that names the old revision is refused and leaves no entry; a begin with the
// new revision, or with none, starts.
TEST(Manager, RevisionChangesRefuseBeginAndCommit) {
  Manager m = make();
  auto a = begin(m);
  auto watcher = m.subscribe();
  m.replace_config(*validate_unified_config(minimal_config()));
  EXPECT_EQ(m.revision(), 1u);
  EXPECT_EQ(watcher.value(), 1u);
  EXPECT_TRUE(a->cancelled.value());
  EXPECT_FALSE(m.commit(a->id, 1));  // cancelled by the change
  EXPECT_FALSE(begin(m, 0));
  EXPECT_EQ(m.operations().size(), 1u);
  EXPECT_TRUE(begin(m, 1));
  EXPECT_TRUE(begin(m, std::nullopt));
}

// The limit counts only waiting operations. With 64 begun, committing one frees exactly one slot:
// the next begin succeeds and the one after fails. Finishing another frees a slot again.
TEST(Manager, AtMost64InFlight) {
  Manager m = make();
  std::vector<Manager::Begun> begun;
  for (int i = 0; i < 64; ++i) begun.push_back(*begin(m));
  EXPECT_FALSE(begin(m));
  EXPECT_EQ(m.operations().size(), 64u);
  EXPECT_TRUE(m.commit(begun[0].id, 0));
  EXPECT_TRUE(begin(m));
  EXPECT_FALSE(begin(m));
  m.finish_operation(begun[1].id, "rejected", "Other attempts closed");
  EXPECT_TRUE(begin(m));
}

// History is capped at 200 entries. The 201st begin drops the oldest finished entry, here ids[2],
// and keeps the two unfinished ones at the front.
TEST(Manager, PrunesTheOldestFinishedOperation) {
  Manager m = make();
  std::vector<base::Uuid> ids;
  for (int i = 0; i < 200; ++i) {
    auto b = begin(m);
    ids.push_back(b->id);
    // The first two stay unfinished; everything else finishes at once.
    if (i >= 2) m.finish_operation(b->id, "rejected", "Other attempts closed");
  }
  auto next = begin(m);
  auto ops = m.operations();
  ASSERT_EQ(ops.size(), 200u);
  EXPECT_EQ(ops[0].id, ids[0]);  // unfinished ones are never pruned
  EXPECT_EQ(ops[1].id, ids[1]);
  EXPECT_EQ(ops[2].id, ids[3]);  // the oldest finished one went
  EXPECT_EQ(ops.back().id, next->id);
}

// The cut counts characters, not bytes: 300 two-byte é plus 212 a make 512 characters, or 812
// bytes. begin_operation stores the source already cut.
TEST(Manager, SourceIsCutTo512Characters) {
  std::string source;
  for (int i = 0; i < 300; ++i) source += "é";
  for (int i = 0; i < 300; ++i) source += "a";
  const std::string cut = cut_source(source);
  EXPECT_EQ(cut.size(), 300u * 2 + 212u);
  EXPECT_EQ(cut_source("short"), "short");
  Manager m = make();
  auto b = m.begin_operation("f", source, "d", "h", 0);
  EXPECT_EQ(m.operations()[0].source, cut);
}

// The history file sits beside the configuration path and is written on finish, not on begin. It
// holds every operation, including ones still waiting.
TEST(Manager, FinishWritesTheHistoryOnlyWithAConfigurationPath) {
  karvel::testing::TempDir dir;
  Manager none = make();
  auto a = begin(none);
  none.finish_operation(a->id, "rejected", "Other attempts closed");
  // A manager without a path has nowhere to write, so the directory stays empty.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 0);

  const auto config = dir.path() / "agent.toml";
  Manager m = make(config);
  auto b = begin(m);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "agent.history.json"));  // begin: not yet
  m.finish_operation(b->id, "rejected", "Other attempts closed");
  auto loaded = load_history_file(config);
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].state, "rejected");

  // A new manager starts from the file; a still-waiting operation comes back interrupted.
  auto c = begin(m);
  m.finish_operation(b->id, "rejected", "Other attempts closed");  // writes c as waiting
  Manager again = make(config);
  auto ops = again.operations();
  // The list holds b then c, in begin order.
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[1].id, c->id);
  EXPECT_EQ(ops[1].state, "interrupted");
  EXPECT_EQ(ops[1].cleanup, "previous process stopped");
}

// status_json keeps the key order instance, revision, config, operations. An unfinished operation
// has a null finished field, and every manager gets its own instance id.
TEST(Manager, StatusObject) {
  Manager m = make();
  auto a = begin(m);
  auto status = m.status_json();
  std::vector<std::string> keys;
  for (const auto& [k, v] : status.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"instance", "revision", "config", "operations"}));
  EXPECT_EQ(status["instance"], m.instance().to_string());
  EXPECT_EQ(status["revision"], 0u);
  EXPECT_EQ(status["config"]["agent"]["socket_path"], "/nonexistent/karvel/agent.sock");
  ASSERT_EQ(status["operations"].size(), 1u);
  EXPECT_TRUE(status["operations"][0]["finished"].is_null());
  EXPECT_EQ(status["operations"][0]["id"], a->id.to_string());
  EXPECT_NE(make().instance(), m.instance());
}

// Many tasks on four threads: each begins an operation (waiting for room when 64 are in
// flight), then either commits and finishes it, or waits for its cancellation, which another
// task requests, and finishes it from the wake-up. A revision watcher reads the status on
// every change while the configuration is replaced. Wake-ups that ran inline under the
// manager's mutex would deadlock here.
TEST(Manager, ConcurrentOperationsWithWaitersCallingBack) {
  // Tasks, the watcher and the changer each take the manager by value, and the final checks on m
  // see their work, so the copies share one state.
  Manager m = make();
  asio::thread_pool pool(4);
  constexpr int k_tasks = 400;
  std::atomic<int> done{0};
  std::atomic<int> statuses{0};

  // The watcher stops once it sees revision 5; changed() returning false ends it early.
  auto watcher = [](Manager mgr, std::atomic<int>* seen) -> asio::awaitable<void> {
    auto changes = mgr.subscribe();
    while (co_await changes.changed()) {
      (void)mgr.status_json();
      seen->fetch_add(1);
      if (changes.value() == 5) co_return;
    }
  };
  asio::co_spawn(pool, watcher(m, &statuses), asio::detached);

  auto task = [](Manager mgr, int n, std::atomic<int>* finished) -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer pause(executor);
    std::optional<Manager::Begun> b;
    for (;;) {
      // nullopt skips the revision check, so begins race freely with replacements. A refusal here
      // comes from the limit of 64, and the task sleeps 1 ms before trying again.
      b = mgr.begin_operation("f", "s", "d", "h", std::nullopt);
      if (b) break;
      pause.expires_after(std::chrono::milliseconds(1));
      co_await pause.async_wait(asio::use_awaitable);
    }
    if (n % 2 == 0) {
      // Even tasks commit at whatever revision they just read. If a replacement lands in between,
      // commit fails and the task finishes the operation as cancelled.
      if (!mgr.commit(b->id, mgr.revision())) {
        mgr.finish_operation(b->id, "cancelled", "Policy changed before commit");
      } else {
        mgr.finish_operation(b->id, "signature-returned", "Other owned attempts closed");
      }
    } else {
      auto id = b->id;
      // Odd tasks leave the cancel to a separate coroutine, then wait on their own watch until it
      // reads true. If changed() returns false, the watch has closed.
      asio::co_spawn(
          executor,
          [](Manager inner, base::Uuid target) -> asio::awaitable<void> {
            inner.cancel(target);
            co_return;
          }(mgr, id),
          asio::detached);
      auto cancelled = std::move(b->cancelled);
      while (!cancelled.value()) {
        if (!co_await cancelled.changed()) break;
      }
      mgr.finish_operation(id, "cancelled", "Owned attempts closed");
    }
    finished->fetch_add(1);
  };
  for (int i = 0; i < k_tasks; ++i) asio::co_spawn(pool, task(m, i, &done), asio::detached);
  // Five replacements, 2 ms apart, run from a thread outside the pool, so they interleave with the
  // tasks.
  std::thread changer([&] {
    for (int i = 0; i < 5; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      m.replace_config(*validate_unified_config(minimal_config()));
    }
  });
  changer.join();
  pool.join();
  EXPECT_EQ(done.load(), k_tasks);
  // The watcher may skip intermediate revisions, so only at least one status read is certain.
  EXPECT_GE(statuses.load(), 1);
  EXPECT_EQ(m.revision(), 5u);
  for (const Operation& op : m.operations()) EXPECT_TRUE(op.finished) << op.id.to_string();
  // All 400 operations finished, so pruning leaves exactly the cap of 200.
  EXPECT_EQ(m.operations().size(), 200u);
}

}  // namespace
}  // namespace karvel::manager
