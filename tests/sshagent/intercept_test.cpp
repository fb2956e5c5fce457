// Sign request interception: the local checks that refuse before the daemon is asked, the
// road choice, and the outcome marker rule.

#include "sshagent/intercept.hpp"

#include <gtest/gtest.h>

#include "proxy_harness.hpp"
#include "support/ed25519_key.hpp"

namespace karvel::sshagent {
namespace {

using namespace proxytest;
using karvel::testing::Standin;

// Wrapped in an optional because `converse` yields one optional per request, where nullopt means
// the proxy closed the connection instead of replying.
std::optional<AgentFrame> failure() {
  return AgentFrame{k_agent_failure, {}};
}

// A sign request whose data is the captured OpenSSH login, with the session identifier or
// the flags changed.
Bytes captured_sign(std::uint32_t flags, bool other_session) {
  // The fixture is parsed, edited and encoded again, so the payload stays well-formed and only the
  // flags or one byte differ. The data is an SSH string that begins with the session identifier,
  // so index 4 + 3 skips the 4-byte length and lands on the identifier's fourth byte. Flipping its
  // low bit changes the identifier but keeps its length.
  SignRequest sign = *parse_sign_request(fixture("sign_request.bin"));
  sign.flags = flags;
  if (other_session) sign.data[4 + 3] ^= 0x01;  // inside the session identifier
  return encode_sign_request(sign);
}

DestinationPin captured_pin() {
  return {blob_of_line(fixture_text("host_key.pub")), first_word(fixture_text("user.txt")),
          "prod-db"};
}

// The daemon runs in approve mode and the backing agent echoes every frame. So a FAILURE reply,
// together with no daemon frame event and nothing received by the agent, shows the refusal was
// made locally. The log must be exactly the case's event, if any, followed by the disconnect line.
TEST(InterceptLocalChecks, RefusalsNeverReachTheDaemonOrTheBackingAgent) {
  const Bytes key = ed25519_blob(0x61);
  const std::string w = "WARN karvel_ssh_agent::proxy: ";
  const std::string login_only =
      w + "login-only agent rejected non-authentication or inconsistent signing data";
  struct Case {
    const char* name;
    void (*tweak)(ProxySettings&);
    Bytes payload;
    std::string event;  // empty: refused without an event
  };
  // This is a valid sign payload with one extra zero byte, so the parser has to reject the whole
  // payload rather than ignore the tail.
  Bytes trailing = sign_payload(key, sshsig_data());
  trailing.push_back(0);
  // In agentauth mode, 31 and 33 bytes of data surround 32, and the next test shows 32 bytes
  // passing with an unknown key type. A nonzero flag word or an RSA key is refused even at 32
  // bytes. "pins without a binding" sends no session-bind extension first, so the policy result is
  // None.
  const Case cases[] = {
      {"trailing bytes", [](ProxySettings&) {}, trailing,
       w + "failed to parse sign request payload; sending failure"},
      {"key not allowed",
       [](ProxySettings& s) { s.allowed_key_fingerprints = {ssh_fingerprint(ed25519_blob(0x62))}; },
       sign_payload(key, sshsig_data()), ""},
      {"agentauth 31 bytes", [](ProxySettings& s) { s.agentauth_only = true; },
       sign_payload(key, Bytes(31, 1)), ""},
      {"agentauth 33 bytes", [](ProxySettings& s) { s.agentauth_only = true; },
       sign_payload(key, Bytes(33, 1)), ""},
      {"agentauth flags", [](ProxySettings& s) { s.agentauth_only = true; },
       sign_payload(key, Bytes(32, 1), k_flag_rsa_sha2_256), ""},
      {"agentauth rsa key", [](ProxySettings& s) { s.agentauth_only = true; },
       sign_payload(rsa_blob(), Bytes(32, 1)), ""},
      {"pins without a binding", [](ProxySettings& s) { s.signing_policy = {captured_pin()}; },
       fixture("sign_request.bin"), w + "destination signing policy rejected request result=None"},
      {"login-only and SSHSIG", [](ProxySettings& s) { s.ssh_auth_only = true; },
       sign_payload(key, sshsig_data()), login_only},
      {"login-only and another key's login", [](ProxySettings& s) { s.ssh_auth_only = true; },
       sign_payload(key, login_data(ed25519_blob(0x63))), login_only},
      {"login-only and rsa flags on an ed25519 login",
       [](ProxySettings& s) { s.ssh_auth_only = true; },
       sign_payload(key, login_data(key), k_flag_rsa_sha2_512), login_only},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    Standin daemon({"--mode", "approve"});
    // The echo reply never matters here, because every case must leave the agent with nothing
    // received.
    FakeAgent agent([](const AgentFrame& f) { return std::optional<AgentFrame>(f); });
    ProxySettings s;
    s.karveld_socket = daemon.socket_path();
    s.backing_agent = agent.path();
    c.tweak(s);
    EXPECT_EQ(converse(s, {sign_request(c.payload)}), std::vector{failure()});
    EXPECT_TRUE(daemon.events("frame").empty());
    EXPECT_TRUE(agent.received().empty());
    std::vector<std::string> expected = {"DEBUG karvel_ssh_agent::proxy: client disconnected"};
    // The refusal event is logged before the client disconnects, so it goes at the front.
    if (!c.event.empty()) expected.insert(expected.begin(), c.event);
    EXPECT_EQ(log.lines(), expected);
  }
}

// The session-bind extension is sent first and answered with SUCCESS; only then does the sign
// request arrive. "another session" fails to match the kept binding, so the result is None. With
// RSA flags the binding does match, since the result names "prod-db", yet the request is still
// refused. Exactly one policy event is allowed per case.
TEST(InterceptLocalChecks, PinnedRequestMustMatchTheKeptBindingAndBeConsistent) {
  struct Case {
    const char* name;
    Bytes payload;
    std::string result_prefix;
  };
  const Case cases[] = {
      {"another session", captured_sign(0, true), "result=None"},
      {"rsa flags on the bound login", captured_sign(k_flag_rsa_sha2_512, false),
       "result=Some(VerifiedDestination { label: \"prod-db\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    Standin daemon({"--mode", "approve"});
    ProxySettings s;
    s.karveld_socket = daemon.socket_path();
    s.signing_policy = {captured_pin()};
    auto replies =
        converse(s, {{k_agentc_extension, fixture("session_bind.bin")}, sign_request(c.payload)});
    EXPECT_EQ(replies,
              (std::vector{std::optional<AgentFrame>(AgentFrame{k_agent_success, {}}), failure()}));
    EXPECT_TRUE(daemon.events("frame").empty());
    EXPECT_EQ(
        log.count("WARN karvel_ssh_agent::proxy: destination signing policy rejected request " +
                  c.result_prefix),
        1u)
        << log.text();
  }
}

// The daemon denies here, so the reply is still FAILURE. What shows the request passed the local
// checks is the single frame the daemon receives, and the denial keeps the backing agent from
// being asked.
TEST(InterceptLocalChecks, RequestsThatPassTheModesAreAskedFor) {
  const Bytes key = ed25519_blob(0x71);
  // A key type the proxy does not know passes agentauth mode; only the RSA case above is refused
  // for its type.
  const Bytes unknown_type_key = Wire{}.str("ssh-unknown@example.com").str(Bytes(8, 1)).out;
  struct Case {
    const char* name;
    void (*tweak)(ProxySettings&);
    Bytes payload;
  };
  const Case cases[] = {
      {"agentauth with an unknown key type", [](ProxySettings& s) { s.agentauth_only = true; },
       sign_payload(unknown_type_key, Bytes(32, 9))},
      {"login-only with a consistent login", [](ProxySettings& s) { s.ssh_auth_only = true; },
       sign_payload(key, login_data(key))},
      {"allowed key",
       [](ProxySettings& s) {
         // The unrelated first entry means the match has to look past the head of the allowlist.
         s.allowed_key_fingerprints = {"SHA256:x", ssh_fingerprint(ed25519_blob(0x71))};
       },
       sign_payload(key, sshsig_data())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Standin daemon({"--mode", "deny"});
    FakeAgent agent([](const AgentFrame& f) { return std::optional<AgentFrame>(f); });
    ProxySettings s;
    s.karveld_socket = daemon.socket_path();
    s.backing_agent = agent.path();
    c.tweak(s);
    EXPECT_EQ(converse(s, {sign_request(c.payload)}), std::vector{failure()});
    EXPECT_EQ(daemon.events("frame").size(), 1u);
    EXPECT_TRUE(agent.received().empty());
  }
}

// Both remote keys share one blob under different labels. The daemon's hint is "first-label", so
// the first match in `remote_keys` is used. Although the echoing backing agent could answer, it
// receives nothing.
TEST(InterceptRoads, PhoneKeyTakesThePhoneRoadEvenWhenTheBackingAgentHasIt) {
  const testing::TestKey phone(0x3c);
  RemoteKey first;
  first.key_blob = phone.blob();
  first.label = "first-label";
  first.fingerprint = ssh_fingerprint(first.key_blob);
  first.public_key = phone.public_key;
  RemoteKey second = first;
  second.label = "second-label";

  const std::string seed_hex = phone.seed_hex();
  Standin daemon({"--mode", "phone-sign", "--phone-seed", seed_hex});
  FakeAgent agent([](const AgentFrame& f) { return std::optional<AgentFrame>(f); });
  ProxySettings s;
  s.karveld_socket = daemon.socket_path();
  s.backing_agent = agent.path();
  s.remote_keys = std::make_shared<const std::vector<RemoteKey>>(std::vector{first, second});
  auto replies = converse(s, {sign_request(sign_payload(first.key_blob, sshsig_data()))});
  ASSERT_EQ(replies.size(), 1u);
  ASSERT_TRUE(replies[0]);
  EXPECT_EQ(replies[0]->type, k_agent_sign_response);
  // 87 bytes is a string holding "ssh-ed25519" (4 + 11) and the 64-byte signature (4 + 64), which
  // makes 83, plus that string's own 4-byte length.
  EXPECT_EQ(replies[0]->payload.size(), 87u);
  EXPECT_TRUE(agent.received().empty());
  auto frames = daemon.events("frame");
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]["record"]["category"], "RemoteSign");
  EXPECT_EQ(frames[0]["record"]["required_key_ref"]["hint"], "first-label");
}

// Both roads follow the same rule: only `denied` writes the marker, while failed, timed-out and
// approved outcomes leave it as it was.
TEST(InterceptOutcomeMarker, OnlyDenialsMarkDenied) {
  struct Case {
    const char* name;
    SignRoad road;
    DaemonOutcome outcome;
    bool marks;
  };
  const Case cases[] = {
      {"backing denied", SignRoad::backing, DaemonOutcome::denied, true},
      {"backing failed", SignRoad::backing, DaemonOutcome::failed, false},
      {"backing timed out", SignRoad::backing, DaemonOutcome::timed_out, false},
      {"backing approved", SignRoad::backing, DaemonOutcome::approved, false},
      {"phone denied", SignRoad::phone, DaemonOutcome::denied, true},
      {"phone failed", SignRoad::phone, DaemonOutcome::failed, false},
      {"phone timed out", SignRoad::phone, DaemonOutcome::timed_out, false},
      {"phone approved", SignRoad::phone, DaemonOutcome::approved, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome_marks_denial(c.road, c.outcome), c.marks);
    ProxySettings s;
    // The marker starts at 7 so that an untouched marker can be told apart from one that
    // `record_daemon_outcome` has written.
    s.outcome_marker = std::make_shared<OutcomeMarker>(7);
    record_daemon_outcome(s, c.road, c.outcome);
    EXPECT_EQ(s.outcome_marker->load(), c.marks ? k_outcome_denied : 7);
  }
  // Without a marker there is nothing to write.
  record_daemon_outcome(ProxySettings{}, SignRoad::backing, DaemonOutcome::denied);
}

}  // namespace
}  // namespace karvel::sshagent
