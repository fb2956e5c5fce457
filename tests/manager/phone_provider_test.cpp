// Phone attempts against the stand-in daemon: the in-process approval proxy on one end of a
// socket pair, the binding and the sign request written to it, the answer judged, and the
// checks that end an attempt before the daemon is asked.

#include "manager/phone_provider.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "provider_fixture.hpp"
#include "sshagent/proxy_harness.hpp"

namespace karvel::manager {
namespace {

using namespace testing;
using karvel::testing::Standin;
using sshagent::proxytest::FakeAgent;

// Fixed seeds give the same keys, fingerprints and signatures on every run.
const Key k_phone{0x42};
const Key k_native{0x43};
const Server k_server;

// A phone key granted for the server's pin, served by the daemon at daemon_socket.
UnifiedConfig phone_config(std::string daemon_socket) {
  UnifiedConfig config = base_config();
  config.ssh_agent.karveld_socket = std::move(daemon_socket);
  config.ssh_agent.destinations.push_back(k_server.pin());
  config.ssh_agent.remote_keys.push_back({k_phone.line("pixel"), std::nullopt});
  // The grant lists "staging" and the server's label, so the pin's label is among the granted
  // destinations.
  config.agent.remote_grants[k_phone.fingerprint()] = {"staging", k_server.label};
  return config;
}

// The request signs k_server's host-bound login data with key. The binding comes from the same
// server, and the caller is a session named phone-provider-test, which the daemon's frame must
// echo.
PhoneAttempt phone_attempt(UnifiedConfig config, const Key& key = k_phone,
                           std::uint32_t flags = 0) {
  PhoneAttempt a;
  a.config = compiled(std::move(config));
  a.request = sign_request(key, k_server.login_data(key), flags);
  a.fingerprint = key.fingerprint();
  // The encoded payload is kept alongside the parsed request; native approval forwards this
  // payload unchanged.
  a.request_payload = sshagent::encode_sign_request(a.request);
  a.session_bind = k_server.binding();
  a.caller.kind = "session";
  a.caller.source = "phone-provider-test";
  return a;
}

AttemptResult run(PhoneAttempt attempt) {
  return run_attempt([&] { return run_phone_attempt(std::move(attempt)); });
}

// The approve case expects k_phone.sign_answer exactly, which needs the daemon to hold this key's
// seed.
std::vector<std::string> with_phone_seed(std::vector<std::string> args) {
  args.insert(args.end(), {"--phone-seed", k_phone.seed_hex()});
  return args;
}

// Only approve gives a signature and only deny is a refusal. Timeout, a protocol error, a bad
// phone signature and a missing daemon all fail. Each daemon that is reached receives exactly one
// frame.
TEST(PhoneAttempt, TheDaemonsDecisionBecomesTheResult) {
  // Ed25519 signing is deterministic, so the expected answer can be computed here and compared
  // byte for byte.
  const Bytes good = k_phone.sign_answer(k_server.login_data(k_phone));
  struct Case {
    std::vector<std::string> standin;  // empty: no daemon at all
    AttemptResult expected;
  };
  const Case cases[] = {
      {{"--mode", "approve"}, Signed(good)},  {{"--mode", "deny"}, Rejected},
      {{"--mode", "timeout"}, Failed},        {{"--mode", "protocol-error"}, Failed},
      {{"--mode", "phone-sign-bad"}, Failed}, {{}, Failed},
  };
  for (const auto& c : cases) {
    // The second argument is the mode, used to label failures.
    const std::string name = c.standin.empty() ? "absent" : c.standin[1];
    std::optional<Standin> daemon;
    if (!c.standin.empty()) daemon.emplace(with_phone_seed(c.standin));
    const std::string socket = daemon ? daemon->socket_path() : "/nonexistent/karveld.sock";
    EXPECT_EQ(run(phone_attempt(phone_config(socket))), c.expected) << name;
    if (!daemon) continue;
    const auto frames = daemon->events("frame");
    ASSERT_EQ(frames.size(), 1u) << name;
    const auto& request = frames[0]["record"];
    // Approval is always required, and the real client is named, not this process.
    EXPECT_EQ(request["allow_auto_approve"], false) << name;
    EXPECT_EQ(request["context"]["karvel.ssh_caller.v1"]["source"], "phone-provider-test") << name;
    EXPECT_EQ(request["context"]["ssh_host_key_fingerprint"], k_server.host.fingerprint()) << name;
    EXPECT_EQ(request["context"]["ssh_signing_location"], "phone") << name;
  }
}

// Each case breaks one precondition: remote keys paused, a missing or foreign binding, no pins, no
// grant, or a grant only for other labels. The attempt fails with no frame reaching the daemon.
TEST(PhoneAttempt, ChecksThatFailWithoutAskingTheDaemon) {
  Standin daemon(with_phone_seed({"--mode", "approve"}));
  Server elsewhere;
  elsewhere.host = Key{0x52};
  struct Case {
    const char* name;
    std::function<void(UnifiedConfig&, PhoneAttempt&)> change;
  };
  const Case cases[] = {
      {"remote keys paused", [](UnifiedConfig& c, PhoneAttempt&) { c.agent.pause_remote = true; }},
      {"no session binding", [](UnifiedConfig&, PhoneAttempt& a) { a.session_bind.clear(); }},
      {"a binding of another server",
       [&](UnifiedConfig&, PhoneAttempt& a) { a.session_bind = elsewhere.binding(); }},
      {"no pins", [](UnifiedConfig& c, PhoneAttempt&) { c.ssh_agent.destinations.clear(); }},
      {"no grant for the key",
       [](UnifiedConfig& c, PhoneAttempt&) { c.agent.remote_grants.clear(); }},
      {"granted for other destinations only",
       [](UnifiedConfig& c, PhoneAttempt&) {
         // Labels compare exactly: "Prod" does not grant the server labelled "prod".
         c.agent.remote_grants[k_phone.fingerprint()] = {"staging", "Prod"};
       }},
  };
  for (const auto& c : cases) {
    UnifiedConfig config = phone_config(daemon.socket_path());
    PhoneAttempt attempt = phone_attempt(config);
    c.change(config, attempt);
    // The attempt is recompiled after the change, so edits to the configuration and to the attempt
    // both take effect.
    attempt.config = compiled(std::move(config));
    EXPECT_EQ(run(std::move(attempt)), Failed) << c.name;
  }
  // Across all six cases the daemon received nothing.
  EXPECT_TRUE(daemon.events("frame").empty());
}

TEST(PhoneAttempt, AGoodSignatureForAFlaggedRequestFails) {
  Standin daemon(with_phone_seed({"--mode", "approve"}));
  // With flags 2, even an approved answer carrying a correct signature fails.
  EXPECT_EQ(run(phone_attempt(phone_config(daemon.socket_path()), k_phone, 2)), Failed);
}

// The attempt is dropped once the daemon holds its one frame. The daemon then sees the connection
// closed by the peer with that single request still held.
TEST(PhoneAttempt, AClientLeavingDuringApprovalAbandonsTheDaemonRequest) {
  Standin daemon(with_phone_seed({"--mode", "hold"}));
  PhoneAttempt attempt = phone_attempt(phone_config(daemon.socket_path()));
  EXPECT_TRUE(abandon_attempt_when([&] { return run_phone_attempt(std::move(attempt)); },
                                   [&] { return daemon.events("frame").size() == 1; }));
  ASSERT_TRUE(daemon.wait_for("close", std::chrono::seconds(10)));
  const auto closes = daemon.events("close");
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_TRUE(Standin::closed_by_peer(closes[0])) << closes[0].dump();
  EXPECT_EQ(closes[0]["held"].size(), 1u);
}

// A native agent that signs every request with the native key.
FakeAgent native_agent() {
  // A frame that is not a sign request, or has a body that does not parse, gets a failure frame
  // back.
  return FakeAgent([](const sshagent::AgentFrame& frame) -> std::optional<sshagent::AgentFrame> {
    const auto request = sshagent::parse_sign_request(frame.payload);
    if (frame.type != sshagent::k_agentc_sign_request || !request) {
      return sshagent::AgentFrame{sshagent::k_agent_failure, {}};
    }
    return sshagent::AgentFrame{sshagent::k_agent_sign_response,
                                k_native.sign_answer(request->data)};
  });
}

// In native approval the daemon only decides. On approval the native agent receives the original
// payload unchanged and signs it; on any other result it receives nothing.
TEST(NativeApproval, TheNativeAgentSignsOnceTheDaemonApproves) {
  const Bytes good = k_native.sign_answer(k_server.login_data(k_native));
  struct Case {
    std::vector<std::string> standin;  // empty: no daemon at all
    AttemptResult expected;
  };
  // A daemon that cannot be reached or fails its round trip is a failure, not a refusal.
  const Case cases[] = {
      {{"--mode", "approve"}, Signed(good)},   {{"--mode", "deny"}, Rejected},
      {{"--mode", "timeout"}, Failed},         {{"--mode", "protocol-error"}, Failed},
      {{"--mode", "close-after-ack"}, Failed}, {{}, Failed},
  };
  for (const auto& c : cases) {
    const std::string name = c.standin.empty() ? "absent" : c.standin[1];
    std::optional<Standin> daemon;
    if (!c.standin.empty()) daemon.emplace(c.standin);
    FakeAgent agent = native_agent();
    UnifiedConfig config =
        phone_config(daemon ? daemon->socket_path() : "/nonexistent/karveld.sock");
    config.agent.native_agent = agent.path();
    config.agent.remote_grants.clear();  // not consulted for native keys
    PhoneAttempt attempt = phone_attempt(std::move(config), k_native);
    attempt.native_approval = true;
    const Bytes payload = attempt.request_payload;
    EXPECT_EQ(run(std::move(attempt)), c.expected) << name;
    const auto received = agent.received();
    const bool signed_natively = c.expected.kind == AttemptKind::Signed;
    // Exactly one forwarded request on success, none otherwise.
    ASSERT_EQ(received.size(), signed_natively ? 1u : 0u) << name;
    if (signed_natively) {
      EXPECT_EQ(received[0].payload, payload) << name;
    }
  }
}

// With the native agent unreachable, the attempt fails without any frame reaching the daemon.
TEST(NativeApproval, AnUnreachableNativeAgentFails) {
  Standin daemon({"--mode", "approve"});
  UnifiedConfig config = phone_config(daemon.socket_path());
  config.agent.native_agent = "/nonexistent/native.sock";
  PhoneAttempt attempt = phone_attempt(std::move(config), k_native);
  attempt.native_approval = true;
  EXPECT_EQ(run(std::move(attempt)), Failed);
  EXPECT_TRUE(daemon.events("frame").empty());
}

// Phone mode offers only the phone key and leaves the configured backing agent and host hint
// unset. Native mode offers only the native key, uses native_agent as the backing agent and has no
// remote keys.
TEST(PhoneSettings, EachModeFillsTheProxySettingsItsOwnWay) {
  UnifiedConfig config = phone_config("/run/test/karveld.sock");
  config.ssh_agent.allowed_key_fingerprints = {k_phone.fingerprint()};
  config.ssh_agent.backing_agent = "/configured/backing.sock";
  config.ssh_agent.remote_host_hint = "hint";
  config.ssh_agent.ssh_auth_only = false;
  config.ssh_agent.remote_sign_timeout_secs = 33;
  config.ssh_agent.wait_until_decided = true;
  config.agent.native_agent = "/run/test/native.sock";
  auto cell = std::make_shared<sshagent::OutcomeMarker>(0);

  PhoneAttempt phone = phone_attempt(config);
  const auto p = phone_proxy_settings(phone, cell);
  EXPECT_EQ(p.karveld_socket, "/run/test/karveld.sock");
  EXPECT_EQ(p.allowed_key_fingerprints, std::vector<std::string>{k_phone.fingerprint()});
  ASSERT_EQ(p.signing_policy.size(), 1u);
  EXPECT_EQ(p.signing_policy[0].label, k_server.label);
  EXPECT_FALSE(p.backing_agent);
  EXPECT_FALSE(p.remote_host_hint);
  ASSERT_TRUE(p.caller_context);
  EXPECT_EQ(p.caller_context->source, "phone-provider-test");
  // The configuration's own list, not a copy of it.
  EXPECT_EQ(p.remote_keys, phone.config->remote_keys);
  ASSERT_EQ(p.remote_keys->size(), 1u);
  EXPECT_EQ((*p.remote_keys)[0].key_blob, k_phone.blob());
  // The outcome marker is passed through as the same shared object.
  EXPECT_EQ(p.outcome_marker, cell);
  EXPECT_EQ(p.remote_sign_timeout_secs, 33u);
  // Approval and ssh-auth-only are forced on, even though the configuration sets ssh_auth_only to
  // false.
  EXPECT_TRUE(p.always_require_approval);
  EXPECT_TRUE(p.ssh_auth_only);
  EXPECT_FALSE(p.agentauth_only);
  EXPECT_TRUE(p.wait_until_decided);

  PhoneAttempt native = phone_attempt(config, k_native);
  native.native_approval = true;
  const auto n = phone_proxy_settings(native, cell);
  EXPECT_EQ(n.allowed_key_fingerprints, std::vector<std::string>{k_native.fingerprint()});
  EXPECT_EQ(n.backing_agent, "/run/test/native.sock");
  ASSERT_TRUE(n.remote_keys);
  EXPECT_TRUE(n.remote_keys->empty());
}

}  // namespace
}  // namespace karvel::manager
