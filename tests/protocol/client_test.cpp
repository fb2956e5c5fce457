// The client against the stand-in daemon over real Unix sockets.

#include "protocol/client.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <vector>

#include "base/try.hpp"
#include "harness_fixture.hpp"
#include "protocol/request_id.hpp"
#include "protocol/request_lifetime.hpp"
#include "support/run_async.hpp"
#include "support/standin.hpp"

namespace karvel::protocol {
namespace {

using karvel::testing::run_async;
using karvel::testing::Standin;
using namespace std::chrono_literals;

// Builds an SshAuth request. Each call draws a new request id and challenge, so a reply can be
// matched to this request alone.
ApprovalRequest make_request() {
  ApprovalRequest r;
  r.request_id = new_request_id();
  r.category = RequestCategory::SshAuth;
  r.title = "SSH login";
  r.body = "alice@example";
  r.timeout_secs = 60;
  r.allow_auto_approve = false;
  r.challenge = new_challenge();
  r.requester_pid = static_cast<std::uint32_t>(::getpid());
  return r;
}

// Connects and submits one request inside run_async. A connect failure is returned as the same
// ClientResult error type that the exchange itself uses.
[[nodiscard]] ClientResult<ApprovalResponse> submit(const Standin& daemon,
                                                    ApprovalRequest request) {
  return run_async([&]() -> asio::awaitable<ClientResult<ApprovalResponse>> {
    auto socket = co_await connect(daemon.socket_path());
    if (!socket) co_return std::unexpected(socket.error());
    co_return co_await submit_request(*socket, std::move(request));
  });
}

TEST(Client, SubmitsAndReadsEachDecisionOverPathAndAbstractSockets) {
  struct Case {
    const char* mode;  // also the row's name
    Decision decision;
  };
  const Case cases[] = {
      {"approve", Decision::Approved}, {"deny", Decision::Denied}, {"timeout", Decision::TimedOut}};
  // Every decision is run over both address kinds; Standin's second argument picks an abstract
  // name instead of a filesystem path.
  for (bool abstract : {false, true}) {
    SCOPED_TRACE(abstract ? "abstract name" : "path");
    for (const auto& c : cases) {
      SCOPED_TRACE(c.mode);
      Standin daemon({"--mode", c.mode}, abstract);
      auto request = make_request();
      auto id = request.request_id;
      auto response = submit(daemon, request);
      ASSERT_TRUE(response) << c.mode << ": " << response.error().message();
      EXPECT_EQ(response->decision, c.decision) << c.mode;
      EXPECT_EQ(response->request_id, id);
      auto frames = daemon.events("frame");
      ASSERT_EQ(frames.size(), 1u);
      EXPECT_EQ(frames[0]["name"], "ApprovalRequest");
      EXPECT_TRUE(frames[0]["problems"].empty()) << frames[0].dump();
      EXPECT_EQ(frames[0]["record"]["request_id"], id.to_string());
      EXPECT_EQ(frames[0]["record"]["challenge"], request.challenge);
    }
  }
}

TEST(Client, RefusesAnswersThatAreNotBoundOrNotDecisions) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    ClientError::Kind kind;
    std::string text;  // expected message, or its prefix when it ends with '*'
  };
  const Case cases[] = {
      {"wrong request id",
       {"--mode", "wrong-request-id"},
       ClientError::Kind::Protocol,
       "protocol error: response request_id mismatch: expected *"},
      {"wrong challenge",
       {"--mode", "wrong-challenge"},
       ClientError::Kind::ChallengeMismatch,
       "challenge mismatch in response"},
      {"protocol error after the Ack",
       {"--mode", "protocol-error", "--error-code", "UnknownRequest", "--error-message", "gone"},
       ClientError::Kind::Protocol,
       "protocol error: UnknownRequest: gone"},
      {"protocol error instead of the Ack",
       {"--mode", "protocol-error-early", "--error-code", "RateLimited", "--error-message", "slow"},
       ClientError::Kind::Protocol,
       "protocol error: RateLimited: slow"},
      {"closed after the Ack",
       {"--mode", "close-after-ack"},
       ClientError::Kind::Io,
       "I/O error: early eof"},
      {"signed decision unasked",
       {"--mode", "approve", "--reply-type", "0x38"},
       ClientError::Kind::Protocol,
       "protocol error: unexpected message type 0x38 while waiting for ApprovalResponse"},
      {"Ack payload not MessagePack",
       {"--mode", "approve", "--ack-payload", "c1"},
       ClientError::Kind::Deserialize,
       "deserialization error: wrong msgpack marker Reserved"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Standin daemon(c.args);
    auto response = submit(daemon, make_request());
    // c.args[1] is the mode, which labels the failure.
    ASSERT_FALSE(response) << c.args[1];
    EXPECT_EQ(response.error().kind(), c.kind) << response.error().message();
    // Only the mismatch text carries a request id, so that row compares a prefix.
    if (c.text.ends_with('*')) {
      EXPECT_TRUE(response.error().message().starts_with(c.text.substr(0, c.text.size() - 1)))
          << response.error().message();
    } else {
      EXPECT_EQ(response.error().message(), c.text);
    }
  }
}

// A request carrying a harness approval for the stand-in's default host key.
ApprovalRequest make_harness_request(bool until_decided) {
  auto request = make_request();
  // AgentTool is the category these harness-approval requests use.
  request.category = RequestCategory::AgentTool;
  auto approval = testing::sample_approval();
  approval.host_key_ed25519 = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
  EXPECT_TRUE(insert_harness_approval(request.context, approval));
  // until_decided also records a lifetime entry in the same context.
  if (until_decided) insert_lifetime_until_decided(request.context);
  return request;
}

TEST(Client, VerifiesSignedHarnessDecisions) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool until_decided;
    const char* error;  // nullptr: accepted
  };
  // Only correctly signed approvals are accepted. A signature by another key, a tampered reply and
  // an unsigned approval all fail, the last with the upgrade hint.
  const Case cases[] = {
      {"signed", {"--mode", "signed"}, false, nullptr},
      {"signed, until decided", {"--mode", "signed"}, true, nullptr},
      {"signed by another key",
       {"--mode", "signed-wrong-key"},
       false,
       "protocol error: invalid daemon authorization signature"},
      {"tampered",
       {"--mode", "signed-tampered"},
       false,
       "protocol error: invalid daemon authorization signature"},
      {"unsigned",
       {"--mode", "approve"},
       false,
       "protocol error: expected signed harness decision (daemon upgrade required)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Standin daemon(c.args);
    auto response = submit(daemon, make_harness_request(c.until_decided));
    if (!c.error) {
      ASSERT_TRUE(response) << c.args[1] << ": " << response.error().message();
      EXPECT_EQ(response->decision, Decision::Approved);
    } else {
      ASSERT_FALSE(response) << c.args[1];
      EXPECT_EQ(response.error().message(), c.error) << c.args[1];
    }
  }
  // An expired signed decision is refused as well; only its kind is checked, not the message.
  Standin expired({"--mode", "signed-expired"});
  auto response = submit(expired, make_harness_request(false));
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind(), ClientError::Kind::Protocol) << response.error().message();
}

TEST(Client, ConnectRefusesEveryUnusableAddress) {
  karvel::testing::TempDir dir;
  // A regular file, and a socket bound to lone.sock that never listens, both sit at paths that
  // connect cannot use.
  std::ofstream(dir.path() / "plain") << "x";
  int lone = ::socket(AF_UNIX, SOCK_STREAM, 0);  // bound, never listening
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string lone_path = (dir.path() / "lone.sock").string();
  std::strcpy(addr.sun_path, lone_path.c_str());
  ASSERT_EQ(::bind(lone, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  struct Case {
    const char* name;
    std::string path;
  };
  // Every address must yield the one ConnectionRefused text: a missing path, a non-socket file, a
  // socket that is not listening and an empty string. So must an abstract name with 1 + 108 bytes
  // and a 115-byte path, both longer than the 108-byte sun_path.
  const Case cases[] = {
      {"missing", (dir.path() / "missing.sock").string()},
      {"plain file", (dir.path() / "plain").string()},
      {"bound, not listening", lone_path},
      {"empty", ""},
      {"abstract name of 108 bytes", std::string(1, '\0') + std::string(108, 'a')},
      {"path of 115 bytes", "/tmp/" + std::string(110, 'p')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string& path = c.path;
    // The socket must not outlive the io_context that run_async owns: keep only the outcome.
    auto r = run_async([&]() -> asio::awaitable<ClientResult<bool>> {
      KARVEL_CO_TRY(co_await connect(path));
      co_return true;
    });
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().message(), "connection refused or socket not found");
  }
  ::close(lone);
}

TEST(Client, ConnectGivesUpOnADaemonThatNeverAccepts) {
  karvel::testing::TempDir dir;
  const std::string path = (dir.path() / "busy.sock").string();
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // A backlog of 0 keeps the accept queue small, so few connects fill it.
  ASSERT_EQ(::listen(listener, 0), 0);
  // Queue clients until the backlog takes no more; nobody ever accepts them.
  std::vector<int> queued;
  // Non-blocking connects succeed while the backlog has room, and the first refused one must fail
  // with EAGAIN. The 64 cap stops the loop if the backlog never fills.
  for (;;) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ASSERT_EQ(errno, EAGAIN);
      ::close(fd);
      break;
    }
    queued.push_back(fd);
    ASSERT_LT(queued.size(), 64u);
  }
  auto r = run_async([&]() -> asio::awaitable<ClientResult<bool>> {
    std::string target = path;
    // With the backlog full, the connect cannot complete, and the 100 ms deadline must end the
    // attempt with the refused error.
    sys::ConnectDeadline deadline = std::chrono::steady_clock::now() + 100ms;
    KARVEL_CO_TRY(co_await connect(std::move(target), deadline));
    co_return true;
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "connection refused or socket not found");
  for (int fd : queued) ::close(fd);
  ::close(listener);
}

TEST(Client, ReachesAnAbstractNameOf107Bytes) {
  // The fixed prefix and the process id keep parallel test runs from binding the same abstract
  // name; the rest of the string is padding.
  std::string name(107, 'k');
  name.replace(0, 12, "karvel-test-");
  name.replace(12, 8, std::to_string(::getpid() % 100000000));
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // An abstract name starts with a NUL byte in sun_path, which sockaddr_un{} has already zeroed,
  // so the name is copied from offset 1.
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  // The length covers only the family field, the leading NUL and the name, with no trailing
  // padding.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
            0);
  ASSERT_EQ(::listen(listener, 1), 0);
  auto r = run_async([&]() -> asio::awaitable<ClientResult<bool>> {
    // The client gets the same name, including its leading NUL.
    KARVEL_CO_TRY(co_await connect(std::string(1, '\0') + name));
    co_return true;
  });
  EXPECT_TRUE(r);
  ::close(listener);
}

TEST(Client, OtherExchanges) {
  Standin daemon(
      {"--policy-action", "Deny", "--policy-rule-id", "r1", "--admin-token", "tok",
       "--local-decision", "ack", "--inbox",
       (karvel::testing::source_dir() / "tests/support/standin-fixtures/inbox.json").string()});

  // Each exchange opens its own connection and runs body on it.
  auto run = [&](auto body) {
    return run_async([&]() -> asio::awaitable<ClientResult<std::string>> {
      auto socket = co_await connect(daemon.socket_path());
      if (!socket) co_return std::unexpected(socket.error());
      co_return co_await body(*socket);
    });
  };
  auto pinged = run([](UnixSocket& s) -> asio::awaitable<ClientResult<std::string>> {
    KARVEL_CO_TRY(co_await ping(s));
    co_return "pong";
  });
  EXPECT_TRUE(pinged) << pinged.error().message();

  auto policy = run([](UnixSocket& s) -> asio::awaitable<ClientResult<std::string>> {
    PolicyQuery query{RequestCategory::Sudo, {}};
    KARVEL_CO_TRY_ASSIGN(auto result, co_await query_policy(s, std::move(query)));
    co_return std::string(variant_name(result.action)) + " " + result.matched_rule_id.value_or("");
  });
  ASSERT_TRUE(policy) << policy.error().message();
  EXPECT_EQ(*policy, "Deny r1");

  auto host = run([](UnixSocket& s) -> asio::awaitable<ClientResult<std::string>> {
    KARVEL_CO_TRY_ASSIGN(auto info, co_await fetch_host_info(s));
    co_return info.key_ed25519 + " " + info.petname;
  });
  ASSERT_TRUE(host) << host.error().message();
  EXPECT_EQ(*host, "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a standin-host");

  auto inbox = run([](UnixSocket& s) -> asio::awaitable<ClientResult<std::string>> {
    KARVEL_CO_TRY_ASSIGN(auto box, co_await fetch_local_inbox(s));
    co_return std::to_string(box.sessions.size());
  });
  ASSERT_TRUE(inbox) << inbox.error().message();
  // The inbox fixture supplies two sessions.
  EXPECT_EQ(*inbox, "2");

  auto id = new_request_id();
  auto cancelled = run([&](UnixSocket& s) -> asio::awaitable<ClientResult<std::string>> {
    CancelRequest cancel{id, "done"};
    KARVEL_CO_TRY(co_await cancel_request(s, std::move(cancel)));
    AdminCancel admin{id, "tok", std::nullopt};
    KARVEL_CO_TRY(co_await admin_cancel(s, std::move(admin)));
    co_return "ok";
  });
  EXPECT_TRUE(cancelled) << cancelled.error().message();

  // The same id sent with a token other than tok must come back as an Unauthorized protocol error.
  auto refused = run([&](UnixSocket& s) -> asio::awaitable<ClientResult<std::string>> {
    AdminCancel admin{id, "wrong", std::nullopt};
    KARVEL_CO_TRY(co_await admin_cancel(s, std::move(admin)));
    co_return "ok";
  });
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("protocol error: Unauthorized: "))
      << refused.error().message();

  auto decided = run([&](UnixSocket& s) -> asio::awaitable<ClientResult<std::string>> {
    // With --local-decision ack this decision is accepted.
    LocalDecision decision{id, "c", "d", Decision::Approved};
    KARVEL_CO_TRY(co_await send_local_decision(s, std::move(decision)));
    co_return "ok";
  });
  EXPECT_TRUE(decided) << decided.error().message();

  // Nothing the daemon logged was malformed.
  for (const auto& frame : daemon.events("frame")) {
    EXPECT_TRUE(frame["problems"].empty()) << frame.dump();
  }
}

TEST(Client, ExchangeRefusalsUseTheirFixedTexts) {
  // Every request is refused, a mismatched ping nonce and a wrong local-decision ack are
  // configured, and each helper must report its own fixed text, compared as a prefix.
  Standin daemon({"--refuse", "all", "--ping-nonce", "wrong", "--local-decision", "wrong-ack"});
  auto expect_error = [&](auto body, const std::string& text) {
    auto r = run_async([&]() -> asio::awaitable<ClientResult<void>> {
      auto socket = co_await connect(daemon.socket_path());
      if (!socket) co_return std::unexpected(socket.error());
      co_return co_await body(*socket);
    });
    ASSERT_FALSE(r) << text;
    EXPECT_TRUE(r.error().message().starts_with(text)) << r.error().message();
  };
  expect_error(
      [](UnixSocket& s) -> asio::awaitable<ClientResult<void>> {
        KARVEL_CO_TRY(co_await fetch_local_inbox(s));
        co_return ClientResult<void>{};
      },
      "protocol error: local inbox unavailable/unauthorized");
  expect_error(
      [](UnixSocket& s) -> asio::awaitable<ClientResult<void>> {
        KARVEL_CO_TRY(co_await fetch_host_info(s));
        co_return ClientResult<void>{};
      },
      "protocol error: host identity unavailable (daemon upgrade required)");
  expect_error(
      [](UnixSocket& s) -> asio::awaitable<ClientResult<void>> {
        PolicyQuery query{RequestCategory::Sudo, {}};
        KARVEL_CO_TRY(co_await query_policy(s, std::move(query)));
        co_return ClientResult<void>{};
      },
      "protocol error: Internal: standin refusal");
  // ping and send_local_decision already return ClientResult<void> awaitables, so they need no
  // wrapper.
  expect_error([](UnixSocket& s) { return ping(s); }, "protocol error: Internal: standin refusal");
  expect_error(
      [](UnixSocket& s) {
        LocalDecision decision{new_request_id(), "c", "d", Decision::Denied};
        return send_local_decision(s, std::move(decision));
      },
      "protocol error: local decision rejected (binding, deadline, authorization or already "
      "resolved)");
}

TEST(Client, DroppingAWaitingRequestClosesTheDaemonConnection) {
  using namespace asio::experimental::awaitable_operators;
  Standin daemon({"--mode", "hold"});
  auto outcome = run_async([&]() -> asio::awaitable<int> {
    auto socket = co_await connect(daemon.socket_path());
    EXPECT_TRUE(socket);
    asio::steady_timer timer(co_await asio::this_coro::executor, 300ms);
    auto request = make_request();
    // The || operator runs both awaitables and cancels the loser once one finishes; index 1 means
    // the 300 ms timer won.
    auto raced = co_await (submit_request(*socket, std::move(request)) ||
                           timer.async_wait(asio::use_awaitable));
    co_return static_cast<int>(raced.index());
  });  // the socket is dropped here
  EXPECT_EQ(outcome, 1);
  EXPECT_TRUE(daemon.wait_for("close", 1000ms));
  auto closes = daemon.events("close");
  ASSERT_FALSE(closes.empty());
  EXPECT_TRUE(karvel::testing::Standin::closed_by_peer(closes[0])) << closes[0].dump();
}

}  // namespace
}  // namespace karvel::protocol
