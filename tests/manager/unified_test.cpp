// The unified agent connection around its race: the four events that end a wait before the
// race does (operator cancel, a new configuration, the time limit, the client), each in a
// sequence race run inline and in a parallel race of attempt tasks; and forwarding to the
// native agent over a fresh connection with the stored binding first.

#include "manager/unified.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "manager/native_provider.hpp"
#include "provider_fixture.hpp"
#include "sshagent/proxy_harness.hpp"
#include "support/files.hpp"
#include "support/run_async.hpp"
#include "sys/unique_fd.hpp"
#include "sys/unix_address.hpp"

namespace karvel::manager {
namespace {

using namespace testing;
using sshagent::AgentFrame;
using sshagent::proxytest::FakeAgent;

const Key k_key{0x61};
constexpr std::string_view k_pinentry =
    "Owned attempts closed; native pinentry cleanup not guaranteed";

// A native agent that holds k_key and answers everything else with FAILURE.
FakeAgent native_holding_key() {
  return FakeAgent([](const AgentFrame& frame) -> std::optional<AgentFrame> {
    if (frame.type != sshagent::k_agentc_request_identities)
      return AgentFrame{sshagent::k_agent_failure, {}};
    return AgentFrame{sshagent::k_agent_identities_answer,
                      sshagent::encode_identities_answer({{k_key.blob(), base::Bytes{'k'}}})};
  });
}

// Sequence: no credential, so the key is raced through "native" alone, inline. Parallel: two
// command providers of the key, each an attempt task of its own.
UnifiedConfig connection_config(const std::string& native, Mode mode, std::uint64_t timeout) {
  UnifiedConfig config = base_config();
  config.agent.native_agent = native;
  config.agent.attempt_timeout_secs = timeout;
  if (mode != Mode::sequence) {
    for (const char* id : {"a", "b"})
      config.agent.commands.push_back({id, k_key.line(), {"/bin/true"}, true});
    config.agent.credentials.push_back({k_key.fingerprint(), {"a", "b"}, mode, {}, {}, false});
  }
  return config;
}

// Attempts that never finish by themselves; counts how many started and how many were
// dropped again.
struct Probe {
  std::atomic<int> started{0};
  std::atomic<int> dropped{0};
};

AttemptRunner hanging_runner(std::shared_ptr<Probe> probe) {
  return [probe](SignAttempt) -> asio::awaitable<AttemptResult> {
    struct Dropped {
      Probe* probe;
      ~Dropped() { ++probe->dropped; }
    } dropped{probe.get()};
    ++probe->started;
    asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(24));
    co_await never.async_wait(asio::use_awaitable);
    co_return AttemptResult{};
  };
}

bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
  for (auto until = std::chrono::steady_clock::now() + limit;
       std::chrono::steady_clock::now() < until;) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

// The client end of a connection, with blocking reads bounded by a time limit.
class Client {
 public:
  explicit Client(int fd) : m_fd(fd) {}
  ~Client() { ::close(m_fd); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void send(std::uint8_t type, const Bytes& body) {
    Bytes out = concat({ssh_string(concat({Bytes{type}, body}))});
    ASSERT_EQ(::write(m_fd, out.data(), out.size()), ssize_t(out.size()));
  }
  void send_raw(std::uint8_t byte) { ASSERT_EQ(::write(m_fd, &byte, 1), 1); }
  void shut_write() { ::shutdown(m_fd, SHUT_WR); }

  enum class Got { frame, closed, nothing };
  struct Read {
    Got got = Got::nothing;
    AgentFrame frame;
  };
  // The next frame; closed at end of stream, nothing when limit passes first.
  Read read(std::chrono::milliseconds limit = 20s) {
    Bytes in;
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (in.size() >= 5) {
        const std::size_t len = (std::size_t(in[0]) << 24) | (in[1] << 16) | (in[2] << 8) | in[3];
        if (in.size() >= 4 + len) return {Got::frame, {in[4], Bytes(in.begin() + 5, in.end())}};
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      pollfd p{m_fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) return {};
      std::uint8_t buf[4096];
      const ssize_t n = ::read(m_fd, buf, sizeof buf);
      if (n <= 0) return {Got::closed, {}};
      in.insert(in.end(), buf, buf + n);
    }
  }

 private:
  int m_fd;
};

// One connection served on its own thread, as karvel-agent serves each client.
class Connection {
 public:
  Connection(Manager manager, AttemptRunner runner) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
      throw std::runtime_error("pair");
    client = std::make_unique<Client>(fds[1]);
    AgentSocket server(m_io);
    server.assign(asio::local::stream_protocol(), fds[0]);
    asio::co_spawn(
        m_io, run_unified_connection(std::move(server), std::move(manager), std::move(runner)),
        [this](std::exception_ptr, std::expected<void, std::string>) { m_ended = true; });
    m_thread = std::thread([this] { m_io.run(); });
  }
  ~Connection() {
    client.reset();  // the connection ends at end of stream
    m_thread.join();
  }
  bool ended() const { return m_ended; }

  std::unique_ptr<Client> client;

 private:
  asio::io_context m_io;
  std::atomic<bool> m_ended{false};
  std::thread m_thread;
};

Bytes sign_body() {
  return sshagent::encode_sign_request(sign_request(k_key, base::to_bytes("data to sign")));
}

struct Ending {
  const char* name;
  std::uint64_t timeout_secs;
  // What ends the wait; given the manager and the client once the attempts run.
  std::function<void(Manager&, Client&)> act;
  std::string state;
  bool answered;    // FAILURE sent to the client
  bool stays_open;  // the connection serves a next request
};

TEST(UnifiedConnection, EventsThatEndTheWaitBeforeTheRace) {
  ignore_sigpipe();
  FakeAgent native = native_holding_key();
  auto op_id = [](Manager& m) { return m.operations().back().id; };
  const Ending endings[] = {
      {"operator cancel", 0, [&](Manager& m, Client&) { ASSERT_TRUE(m.cancel(op_id(m))); },
       "cancelled", true, false},
      {"new configuration", 0, [](Manager& m, Client&) { m.replace_config(*m.compiled()); },
       "cancelled", true, true},
      {"time limit", 1, [](Manager&, Client&) {}, "cancelled", true, true},
      {"client byte", 0, [](Manager&, Client& c) { c.send_raw(0); }, "caller-disconnected", false,
       false},
      {"client closes", 0, [](Manager&, Client& c) { c.shut_write(); }, "caller-disconnected",
       false, false},
  };
  for (Mode mode : {Mode::sequence, Mode::parallel}) {
    for (const Ending& e : endings) {
      SCOPED_TRACE(std::string(e.name) + " in " + std::string(mode_name(mode)));
      auto made = Manager::load_history(connection_config(native.path(), mode, e.timeout_secs),
                                        std::nullopt);
      ASSERT_TRUE(made) << made.error();
      Manager manager = *made;
      auto probe = std::make_shared<Probe>();
      const int attempts = mode == Mode::sequence ? 1 : 2;
      Connection connection(manager, hanging_runner(probe));
      Client& client = *connection.client;

      const auto began = std::chrono::steady_clock::now();
      client.send(sshagent::k_agentc_sign_request, sign_body());
      ASSERT_TRUE(wait_for([&] { return probe->started == attempts; }));
      e.act(manager, client);

      const Client::Read answer = client.read();
      if (e.answered) {
        ASSERT_EQ(answer.got, Client::Got::frame);
        EXPECT_EQ(answer.frame.type, sshagent::k_agent_failure);
        EXPECT_TRUE(answer.frame.payload.empty());
      } else {
        EXPECT_EQ(answer.got, Client::Got::closed);  // no answer, and the connection ended
      }
      if (e.timeout_secs) {
        EXPECT_GE(std::chrono::steady_clock::now() - began, 1s);
      }
      // Nothing keeps running for the request once its wait has ended.
      EXPECT_TRUE(wait_for([&] { return probe->dropped == attempts; }))
          << probe->dropped << " of " << attempts << " attempts dropped";

      const auto ops = manager.operations();
      ASSERT_EQ(ops.size(), 1u);
      EXPECT_EQ(ops[0].state, e.state);
      EXPECT_EQ(ops[0].cleanup, k_pinentry);

      if (e.stays_open) {
        client.send(sshagent::k_agentc_request_identities, {});
        const Client::Read next = client.read();
        ASSERT_EQ(next.got, Client::Got::frame);
        EXPECT_EQ(next.frame.type, sshagent::k_agent_identities_answer);
      } else {
        if (e.answered) {
          EXPECT_EQ(client.read().got, Client::Got::closed);
        }
        EXPECT_TRUE(wait_for([&] { return connection.ended(); }));
      }
    }
  }
}

// The race's own outcomes, as the connection answers and records them.
TEST(UnifiedConnection, RaceOutcomesAreAnsweredAndRecorded) {
  FakeAgent native = native_holding_key();
  const Bytes signature = k_key.sign_answer(base::to_bytes("data to sign"));
  struct Case {
    AttemptResult result;
    std::uint8_t answer;
    std::string state, cleanup;
    bool stays_open;
  };
  const Case cases[] = {
      {Signed(signature), sshagent::k_agent_sign_response, "signature-returned",
       "Other owned attempts closed", true},
      {Rejected, sshagent::k_agent_failure, "rejected", "Other attempts closed", false},
      {Failed, sshagent::k_agent_failure, "unavailable", "No eligible provider completed", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    Manager manager =
        *Manager::load_history(connection_config(native.path(), Mode::sequence, 0), std::nullopt);
    AttemptResult result = c.result;
    Connection connection(
        manager, [result](SignAttempt) -> asio::awaitable<AttemptResult> { co_return result; });
    connection.client->send(sshagent::k_agentc_sign_request, sign_body());
    const Client::Read answer = connection.client->read();
    ASSERT_EQ(answer.got, Client::Got::frame);
    EXPECT_EQ(answer.frame.type, c.answer);
    EXPECT_EQ(answer.frame.payload, c.result.signature);
    ASSERT_TRUE(wait_for([&] { return manager.operations().back().state == c.state; }));
    EXPECT_EQ(manager.operations().back().cleanup, c.cleanup);
    EXPECT_EQ(manager.operations().back().provider, "native");
    if (c.stays_open) {
      connection.client->send(sshagent::k_agentc_request_identities, {});
      EXPECT_EQ(connection.client->read().frame.type, sshagent::k_agent_identities_answer);
    } else {
      EXPECT_EQ(connection.client->read().got, Client::Got::closed);
    }
  }
}

// A native agent that refuses the binding and answers every request with its type + 100.
FakeAgent echoing_agent() {
  return FakeAgent([](const AgentFrame& frame) -> std::optional<AgentFrame> {
    if (frame.type == sshagent::k_agentc_extension)
      return AgentFrame{sshagent::k_agent_failure, {}};
    return AgentFrame{std::uint8_t(frame.type + 100), frame.payload};
  });
}

TEST(NativeForwarding, FreshConnectionWithTheStoredBindingFirst) {
  const Bytes binding = concat({ssh_string(sshagent::k_session_bind_extension), Bytes{1, 2, 3}});
  const Bytes body{9, 8, 7};
  for (const bool bound : {false, true}) {
    SCOPED_TRACE(bound ? "bound" : "unbound");
    FakeAgent agent = echoing_agent();
    auto answer =
        karvel::testing::run_async([&]() -> asio::awaitable<sshagent::AgentIoResult<AgentFrame>> {
          Bytes request = body;
          Bytes bind = bound ? binding : Bytes{};
          std::string path = agent.path();
          auto r = co_await forward_to_native_agent(19, std::move(request), std::move(bind),
                                                    std::move(path));
          co_return r;
        });
    ASSERT_TRUE(answer) << answer.error().message();
    // Only the request's answer comes back, even when the binding was refused.
    EXPECT_EQ(answer->type, 119);
    EXPECT_EQ(answer->payload, body);
    EXPECT_EQ(agent.connections(), 1);  // the binding and the request on one connection
    std::vector<AgentFrame> expected;
    if (bound) expected.push_back({sshagent::k_agentc_extension, binding});
    expected.push_back({19, body});
    EXPECT_EQ(agent.received(), expected);
  }
}

TEST(NativeForwarding, FailuresReachTheCaller) {
  // An agent that hangs up after answering the binding, and one that is not there.
  FakeAgent hangs_up([](const AgentFrame& frame) -> std::optional<AgentFrame> {
    if (frame.type == sshagent::k_agentc_extension)
      return AgentFrame{sshagent::k_agent_success, {}};
    return std::nullopt;
  });
  const Bytes binding = ssh_string(sshagent::k_session_bind_extension);
  for (const std::string& path : {hangs_up.path(), std::string("/nonexistent/agent.sock")}) {
    auto answer =
        karvel::testing::run_async([&]() -> asio::awaitable<sshagent::AgentIoResult<AgentFrame>> {
          Bytes bind = binding;
          std::string where = path;
          auto r = co_await forward_to_native_agent(11, {}, std::move(bind), std::move(where));
          co_return r;
        });
    EXPECT_FALSE(answer) << path;
  }
}

TEST(NativeForwarding, IdentityQueryGivesUpOnAnAgentThatNeverAnswers) {
  // One agent holds the connection in its backlog and never reads it; the other's backlog is
  // full, so the connection itself has to wait. Either way the query ends empty at its limit.
  for (const bool backlog_full : {false, true}) {
    SCOPED_TRACE(backlog_full ? "backlog full" : "never reads");
    karvel::testing::TempDir dir;
    const std::string path = (dir.path() / "silent.sock").string();
    auto address = sys::make_unix_address(path);
    ASSERT_TRUE(address);
    sys::UniqueFd listener{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    ASSERT_EQ(::bind(listener.get(), address->data(), address->length), 0);
    ASSERT_EQ(::listen(listener.get(), 0), 0);
    std::vector<sys::UniqueFd> queued;
    while (backlog_full) {
      sys::UniqueFd fd{::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
      if (::connect(fd.get(), address->data(), address->length) != 0) break;
      queued.push_back(std::move(fd));
      ASSERT_LT(queued.size(), 64u);
    }
    const auto start = std::chrono::steady_clock::now();
    auto ids =
        karvel::testing::run_async([&]() -> asio::awaitable<std::vector<sshagent::AgentIdentity>> {
          std::string where = path;
          auto r = co_await native_identities({}, std::move(where), true);
          co_return r;
        });
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(ids.empty());
    EXPECT_GE(took, k_native_query_limit - std::chrono::milliseconds(50));
    EXPECT_LT(took, k_native_query_limit + std::chrono::seconds(8));
  }
}

}  // namespace
}  // namespace karvel::manager
