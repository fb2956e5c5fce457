// The approval proxy connection end to end: a scripted client on a socket pair, the stand-in
// daemon, and a real ssh-agent or a scripted fake backing agent.

#include "sshagent/proxy.hpp"

#include <gtest/gtest.h>

#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include "crypto/ed25519.hpp"
#include "proxy_harness.hpp"
#include "sshagent/approval_request.hpp"
#include "sshagent/classify.hpp"
#include "sshagent/sign_checks.hpp"
#include "sys/runtime.hpp"

namespace karvel::sshagent {
namespace {

using namespace proxytest;
using karvel::testing::Standin;
using nlohmann::json;

// The default daemon socket path points nowhere, so a test that gives no path also has no daemon,
// and a sign request in it fails to connect (see the "absent" case below). The 45-second timeout
// is what later checks expect in the request's timeout_secs.
ProxySettings base_settings(std::string daemon_socket = "/nonexistent/karveld.sock") {
  ProxySettings s;
  s.karveld_socket = std::move(daemon_socket);
  s.remote_sign_timeout_secs = 45;
  return s;
}

// Wraps the list in the shared, read-only vector that ProxySettings::remote_keys holds, so each
// case can build its key set inline.
std::shared_ptr<const std::vector<RemoteKey>> keys(std::vector<RemoteKey> list) {
  return std::make_shared<const std::vector<RemoteKey>>(std::move(list));
}

// A missing reply, a reply of another type and a payload that fails to parse all come back as an
// empty list. A test that must tell these apart checks the frame type first.
std::vector<AgentIdentity> identities_of(const std::optional<AgentFrame>& frame) {
  if (!frame || frame->type != k_agent_identities_answer) return {};
  return parse_identities_answer(frame->payload).value_or(std::vector<AgentIdentity>{});
}

// Keeps the identities' order, so comparing against an expected list also checks the order the
// proxy answered in.
std::vector<Bytes> blobs_of(const std::vector<AgentIdentity>& ids) {
  std::vector<Bytes> out;
  for (auto& id : ids) out.push_back(id.key_blob);
  return out;
}

// Returns an optional so the result compares directly with converse() replies, where nullopt means
// the proxy closed without answering.
std::optional<AgentFrame> frame_of(std::uint8_t type, Bytes payload = {}) {
  return AgentFrame{type, std::move(payload)};
}

// Lines that are not DEBUG: the events that say why something was refused.
std::size_t event_lines(const LogCapture& log) {
  std::size_t n = 0;
  // rfind with position 0 is a prefix test, and the bool adds 0 or 1, so only lines not starting
  // with "DEBUG" are counted.
  for (auto& l : log.lines()) n += l.rfind("DEBUG", 0) != 0;
  return n;
}

// The one approval request the stand-in received.
json only_request(const Standin& daemon) {
  auto frames = daemon.events("frame");
  // EXPECT rather than ASSERT because the helper returns a value. On a mismatch the caller still
  // gets an object and goes on reporting further failures.
  EXPECT_EQ(frames.size(), 1u);
  // An empty object lets the caller's later lookups produce nulls and failed expectations rather
  // than index past the end of frames.
  if (frames.empty()) return json::object();
  EXPECT_EQ(frames[0]["name"], "ApprovalRequest");
  EXPECT_TRUE(frames[0]["problems"].empty()) << frames[0].dump();
  return frames[0]["record"];
}

std::set<std::string> context_keys(const json& request) {
  std::set<std::string> out;
  // Only the top-level keys of "context" are collected, so tests can compare the exact key set
  // without fixing nested values.
  for (auto& [key, value] : request["context"].items()) out.insert(key);
  return out;
}

json caller_json_for_this_process() {
  return json::parse(caller_context_json(read_caller_ssh_context(::getpid())).dump());
}

// ---------------------------------------------------------------------------------------

TEST(ProxyIdentities, MergesBackingThenRemoteKeysAndKeepsOnlyAllowedOnes) {
  // A real ssh-agent holding one key, whose comment is "proxy-test-key" (checked below).
  RealAgent agent;
  const RemoteKey a = remote_key(0x01, "phone-a"), b = remote_key(0x02, "phone-b");
  const std::string agent_fp = ssh_fingerprint(agent.key_blob());
  // An empty allowed list means no filtering. The expected output always has the backing key first
  // and the remote keys in the order given, whatever order the allowed list uses. In the second
  // case b is listed before the agent's fingerprint, yet the agent key still comes first.
  struct Case {
    const char* name;
    std::vector<std::string> allowed;
    std::vector<Bytes> expected;
  };
  const Case cases[] = {
      {"no allowed list", {}, {agent.key_blob(), a.key_blob, b.key_blob}},
      {"backing key and phone-b", {b.fingerprint, agent_fp}, {agent.key_blob(), b.key_blob}},
      {"phone-a only", {a.fingerprint}, {a.key_blob}},
      {"nothing matches", {"SHA256:nothing-matches"}, {}},
  };
  // Each case builds fresh settings, but all of them query the same running agent.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProxySettings s = base_settings();
    s.backing_agent = agent.path();
    s.remote_keys = keys({a, b});
    s.allowed_key_fingerprints = c.allowed;
    // converse() sends each request in turn and returns one optional reply per request.
    auto replies = converse(s, {request_identities()});
    ASSERT_EQ(replies.size(), 1u);
    ASSERT_TRUE(replies[0]);
    EXPECT_EQ(replies[0]->type, k_agent_identities_answer);
    auto ids = identities_of(replies[0]);
    EXPECT_EQ(blobs_of(ids), c.expected) << c.allowed.size();
    // Comments are checked only for the unfiltered case, where index 0 is the backing key and
    // index 1 is phone-a.
    if (!ids.empty() && c.allowed.empty()) {
      EXPECT_EQ(base::as_chars(ids[0].comment), "proxy-test-key");
      EXPECT_EQ(base::as_chars(ids[1].comment), "phone-a");
    }
  }
}

// Whichever way the backing agent fails, the remote keys are still answered and exactly one WARN
// line says why the backing keys were dropped.
TEST(ProxyIdentities, BackingFailuresLeaveTheRemoteKeysAlone) {
  const RemoteKey a = remote_key(0x01, "phone-a");
  struct Case {
    const char* name;
    FakeAgent::Reply reply;
    std::string warning;
  };
  // The failure answer is reported as type 0x05, the value of k_agent_failure. The malformed
  // answer claims 3 identities but carries none. The third reply makes the fake close without
  // answering.
  const Case cases[] = {
      {"failure answer", [](const AgentFrame&) { return frame_of(k_agent_failure); },
       "WARN karvel_ssh_agent::proxy: backing agent responded to REQUEST_IDENTITIES with "
       "unexpected type 0x05"},
      {"malformed answer",
       [](const AgentFrame&) { return frame_of(k_agent_identities_answer, Wire{}.u32(3).out); },
       "WARN karvel_ssh_agent::proxy: backing agent's identities answer was malformed; ignoring"},
      {"closed without an answer", [](const AgentFrame&) { return std::optional<AgentFrame>(); },
       "WARN karvel_ssh_agent::proxy: backing agent REQUEST_IDENTITIES failed: unexpected end "
       "of stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    FakeAgent agent(c.reply);
    ProxySettings s = base_settings();
    s.backing_agent = agent.path();
    s.remote_keys = keys({a});
    auto replies = converse(s, {request_identities()});
    ASSERT_EQ(replies.size(), 1u);
    // A closed connection here would mean the failure ended the session, which these cases must
    // not do.
    ASSERT_TRUE(replies[0]) << c.warning;
    EXPECT_EQ(blobs_of(identities_of(replies[0])), std::vector<Bytes>{a.key_blob});
    EXPECT_EQ(log.count(c.warning), 1u) << log.text();
    // The proxy forwards exactly one REQUEST_IDENTITIES with an empty payload, so the fake's
    // answer is the only thing that varies between cases.
    ASSERT_EQ(agent.received().size(), 1u);
    EXPECT_EQ(agent.received()[0].type, k_agentc_request_identities);
    EXPECT_TRUE(agent.received()[0].payload.empty());
  }
}

// With no backing agent, identities come only from the remote keys. A type-17 message (what the
// pass-through test calls add_identity) is refused. A sign request for a key outside the remote
// list (seed 0x09 rather than 0x01) is refused with one WARN. The fourth request still being
// answered shows that none of these refusals closes the connection.
TEST(ProxyConnection, WithoutBackingAgentAnswersFromRemoteKeysAndRefusesTheRest) {
  LogCapture log;
  const RemoteKey a = remote_key(0x01, "phone-a");
  ProxySettings s = base_settings();
  s.remote_keys = keys({a});
  auto replies = converse(s, {request_identities(),
                              {17, Wire{}.str("ssh-ed25519").out},
                              sign_request(sign_payload(ed25519_blob(0x09), sshsig_data())),
                              request_identities()});
  ASSERT_EQ(replies.size(), 4u);
  EXPECT_EQ(blobs_of(identities_of(replies[0])), std::vector<Bytes>{a.key_blob});
  EXPECT_EQ(replies[1], frame_of(k_agent_failure));
  EXPECT_EQ(replies[2], frame_of(k_agent_failure));
  EXPECT_EQ(blobs_of(identities_of(replies[3])), std::vector<Bytes>{a.key_blob});
  EXPECT_EQ(log.count("WARN karvel_ssh_agent::proxy: sign request for an unknown key and no "
                      "backing agent is configured; sending failure"),
            1u)
      << log.text();
}

// The backing agent is connected on the first request. When that fails, the client is closed
// unanswered, and the log holds exactly the ERROR and the DEBUG session end, with the OS error
// text in both.
TEST(ProxyConnection, UnreachableBackingAgentClosesTheClientWithoutAnAnswer) {
  LogCapture log;
  TempDir dir;
  const std::string path = (dir.path() / "absent.sock").string();
  ProxySettings s = base_settings();
  s.backing_agent = path;
  auto replies = converse(s, {request_identities()});
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_FALSE(replies[0]);
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "ERROR karvel_ssh_agent::proxy: failed to connect to backing agent " + path +
                    ": No such file or directory",
                "DEBUG karvel_ssh_agent::proxy: proxy session ended: No such file or directory"}));
}

// Frames are a 4-byte big-endian length followed by the body. In "end inside a frame", the header
// announces 5 bytes but only the type byte 11 follows. In "too large", 0x00100001 is 1048577, one
// past the limit the message quotes. Every case ends the connection with no reply and a single
// DEBUG line.
TEST(ProxyConnection, ClientEndOfStreamAndBadFramesEndTheConnection) {
  struct Case {
    const char* name;
    Bytes raw;  // what the client writes before reading
    std::vector<std::string> lines;
  };
  const std::string prefix = "DEBUG karvel_ssh_agent::proxy: ";
  const Case cases[] = {
      {"nothing sent", {}, {prefix + "client disconnected"}},
      {"end inside a frame", {0, 0, 0, 5, 11}, {prefix + "client disconnected"}},
      {"zero length",
       {0, 0, 0, 0},
       {prefix + "proxy session ended: SSH agent frame length is zero"}},
      {"too large",
       {0, 0x10, 0, 1, 11},
       {prefix + "proxy session ended: SSH agent frame too large: 1048577 bytes"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    std::optional<AgentFrame> reply;
    // run_proxy returns whether the client script ran to completion, which is asserted before the
    // reply is inspected.
    bool done = run_proxy(base_settings(), [&](UnixSocket& client) -> asio::awaitable<void> {
      if (!c.raw.empty())
        co_await asio::async_write(client, asio::buffer(c.raw), asio::use_awaitable);
      // A frame cut short only ends when the client stops sending.
      if (c.raw.size() == 5 && c.raw[3] == 5) client.shutdown(UnixSocket::shutdown_send);
      // With nothing sent, the half-close is the only thing the proxy reads, and it is logged as a
      // disconnect.
      if (c.raw.empty()) client.shutdown(UnixSocket::shutdown_send);
      reply = co_await next_frame(client);
    });
    ASSERT_TRUE(done);
    EXPECT_FALSE(reply);
    EXPECT_EQ(log.lines(), c.lines);
  }
}

// Messages the proxy does not handle itself are relayed to the backing agent only when neither
// ssh_auth_only nor agentauth_only is set. Under either flag the client gets a failure and the
// agent sees nothing. None of the three cases logs anything above DEBUG.
TEST(ProxyPassThrough, OtherMessagesReachTheBackingAgentOnlyWithoutRestrictions) {
  // The fake answers with an odd type and the payload reversed, so relaying is visible.
  auto reversing = [](const AgentFrame& f) {
    // Type 0x99 and the reversed payload cannot come from the proxy itself, so seeing them proves
    // the backing agent's answer was relayed unchanged.
    return frame_of(0x99, Bytes(f.payload.rbegin(), f.payload.rend()));
  };
  const AgentFrame extension{k_agentc_extension, Wire{}.str("query").out};
  const AgentFrame add_identity{17, Wire{}.str("ssh-ed25519").byte(7).out};
  struct Case {
    const char* name;
    void (*tweak)(ProxySettings&);
    bool passed;
  };
  const Case cases[] = {
      {"plain", [](ProxySettings&) {}, true},
      {"ssh_auth_only", [](ProxySettings& s) { s.ssh_auth_only = true; }, false},
      {"agentauth_only", [](ProxySettings& s) { s.agentauth_only = true; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    FakeAgent agent(reversing);
    ProxySettings s = base_settings();
    s.backing_agent = agent.path();
    c.tweak(s);
    auto replies = converse(s, {extension, add_identity});
    ASSERT_EQ(replies.size(), 2u) << c.name;
    for (std::size_t i = 0; i < 2; ++i) {
      const AgentFrame& sent = i == 0 ? extension : add_identity;
      if (c.passed) {
        EXPECT_EQ(replies[i], frame_of(0x99, Bytes(sent.payload.rbegin(), sent.payload.rend())));
      } else {
        EXPECT_EQ(replies[i], frame_of(k_agent_failure)) << c.name;
      }
    }
    // In the relayed case the agent must receive both messages in order and unmodified, showing
    // the proxy does not rewrite relayed frames.
    auto received = agent.received();
    if (c.passed) {
      ASSERT_EQ(received.size(), 2u);
      EXPECT_EQ(received[0].type, extension.type);
      EXPECT_EQ(received[0].payload, extension.payload);
      EXPECT_EQ(received[1].type, add_identity.type);
      EXPECT_EQ(received[1].payload, add_identity.payload);
    } else {
      EXPECT_TRUE(received.empty()) << c.name;
    }
    // Refusing a restricted message is silent at the event level: only DEBUG lines may appear.
    EXPECT_EQ(event_lines(log), 0u) << log.text();
  }
}

TEST(ProxyPassThrough, BackingAgentClosingMidwayEndsTheConnection) {
  LogCapture log;
  // The fake closes instead of answering whatever it receives.
  FakeAgent agent([](const AgentFrame&) { return std::optional<AgentFrame>(); });
  ProxySettings s = base_settings();
  s.backing_agent = agent.path();
  // A type-17 message with an empty payload is relayed. The backing agent closing on it ends the
  // whole session, so the client gets no reply.
  auto replies = converse(s, {{17, {}}});
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_FALSE(replies[0]);
  EXPECT_EQ(log.count("proxy session ended: unexpected end of stream"), 1u) << log.text();
}

// ---------------------------------------------------------------------------------------
// Session binding with the captured OpenSSH login.

struct Captured {
  // Recorded from a real OpenSSH login: the session-bind extension payload and the sign request
  // that followed it.
  Bytes bind = fixture("session_bind.bin");
  Bytes sign = fixture("sign_request.bin");
  // This pin matches the captured login's host key and user under the label "prod-db". other_pin
  // keeps the user but uses an unrelated host key, so it never accepts the captured binding.
  DestinationPin pin{blob_of_line(fixture_text("host_key.pub")),
                     first_word(fixture_text("user.txt")), "prod-db"};
  DestinationPin other_pin{ed25519_blob(0x07), first_word(fixture_text("user.txt")), "other"};
};

// In the first case, other_pin rejects and the second pin accepts, giving success. A second bind
// is then refused and the connection closes. A binding no pin accepts, or another extension while
// pins are set, also closes after the failure. A plain type-17 message is refused but leaves the
// connection open: with no backing agent and no remote keys, the identities answer has a count of
// 0. None of these refusals logs above DEBUG.
TEST(ProxySessionBind, FirstAcceptingPinKeepsTheBindingAndRefusalsClose) {
  const Captured cap;
  const AgentFrame bind{k_agentc_extension, cap.bind};
  const AgentFrame other_extension{k_agentc_extension, Wire{}.str("query").out};
  const std::optional<AgentFrame> success = frame_of(k_agent_success),
                                  failure = frame_of(k_agent_failure), closed;
  struct Case {
    const char* name;
    std::vector<DestinationPin> pins;
    std::vector<AgentFrame> requests;
    std::vector<std::optional<AgentFrame>> replies;
  };
  const Case cases[] = {
      {"second pin accepts, rebinding refused",
       {cap.other_pin, cap.pin},
       {bind, bind, request_identities()},
       {success, failure, closed}},
      {"no pin accepts", {cap.other_pin}, {bind, request_identities()}, {failure, closed}},
      {"other extension", {cap.pin}, {other_extension, request_identities()}, {failure, closed}},
      {"other message stays open",
       {cap.pin},
       {{17, {}}, request_identities()},
       {failure, frame_of(k_agent_identities_answer, Wire{}.u32(0).out)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    ProxySettings s = base_settings();
    s.signing_policy = c.pins;
    // Each requests list is compared against its replies, where nullopt means the proxy had closed
    // the connection.
    EXPECT_EQ(converse(s, c.requests), c.replies) << c.name;
    EXPECT_EQ(event_lines(log), 0u) << c.name << "\n" << log.text();
  }
}

TEST(ProxySessionBind, PinnedLoginCarriesTheVerifiedDestination) {
  const Captured cap;
  Standin daemon({"--mode", "approve"});
  // A sign response payload of string(string "ssh-ed25519", string of 64 bytes 0x5a). It is never
  // verified, only relayed.
  const Bytes canned = Wire{}.str(Wire{}.str("ssh-ed25519").str(Bytes(64, 0x5a)).out).out;
  FakeAgent agent([&](const AgentFrame&) { return frame_of(k_agent_sign_response, canned); });
  ProxySettings s = base_settings(daemon.socket_path());
  s.backing_agent = agent.path();
  s.signing_policy = {cap.other_pin, cap.pin};
  // With ssh_auth_only set, the sign must be recognised as a login to be forwarded at all.
  s.ssh_auth_only = true;
  auto replies = converse(s, {{k_agentc_extension, cap.bind}, sign_request(cap.sign)});
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0], frame_of(k_agent_success));
  EXPECT_EQ(replies[1], frame_of(k_agent_sign_response, canned));
  ASSERT_EQ(agent.received().size(), 1u);
  EXPECT_EQ(agent.received()[0].payload, cap.sign);  // byte for byte as the client sent it

  const SignRequest sign = *parse_sign_request(cap.sign);
  json r = only_request(daemon);
  EXPECT_EQ(r["category"], "SshAuth");
  const std::string local_user = proxy_local_user();
  // The intent's remote_host comes from the accepting pin's label, not from a hint setting, and
  // the local user is whatever proxy_local_user() reports.
  EXPECT_EQ(r["intent"], (json{{"kind", "SshAuth"},
                               {"key_fingerprint", ssh_fingerprint(sign.key_blob)},
                               {"remote_host", "prod-db"},
                               {"remote_user", cap.pin.remote_user},
                               {"local_user", local_user}}));
  // The expected title and body are rebuilt with the same describer the proxy uses, from this
  // process's caller context and "user@prod-db".
  const auto shown = describe_ssh_connection(read_caller_ssh_context(::getpid()),
                                             cap.pin.remote_user + "@prod-db", false);
  EXPECT_EQ(r["title"], shown.title);
  EXPECT_EQ(r["body"], shown.body);
  const json& ctx = r["context"];
  EXPECT_EQ(ctx["ssh_destination_verified_by_agent"], true);
  EXPECT_EQ(ctx["ssh_host_key_fingerprint"], first_word(fixture_text("host_key.fingerprint")));
  EXPECT_EQ(ctx["ssh_destination_label"], "prod-db");
  // The whole bind message travels in the context as a JSON array of byte values.
  EXPECT_EQ(ctx["ssh_session_binding_v1"]["binding_message"],
            json(std::vector<int>(cap.bind.begin(), cap.bind.end())));
  EXPECT_EQ(ctx["ssh_signing_location"], "backing");
  EXPECT_EQ(ctx["key_fingerprint"], ssh_fingerprint(sign.key_blob));
  EXPECT_EQ(ctx["signing_data_hash"], signing_data_hash(sign));
  EXPECT_EQ(ctx["ssh_remote_user"], cap.pin.remote_user);
  // Only the presence of the session hash is checked, not its value.
  EXPECT_TRUE(ctx.contains("ssh_session_hash"));
}

// ---------------------------------------------------------------------------------------
// Sign requests and the daemon's answers.

TEST(ProxySign, ApprovedRequestIsSignedByTheRealBackingAgent) {
  // Nothing is pinned here: an approved daemon and a real backing agent produce a genuine Ed25519
  // signature that the test verifies itself.
  RealAgent agent;
  Standin daemon({"--mode", "approve"});
  ProxySettings s = base_settings(daemon.socket_path());
  s.backing_agent = agent.path();
  s.remote_host_hint = "build-host";
  const Bytes data = sshsig_data("git");
  auto replies = converse(s, {sign_request(sign_payload(agent.key_blob(), data))});
  ASSERT_EQ(replies.size(), 1u);
  ASSERT_TRUE(replies[0]);
  ASSERT_EQ(replies[0]->type, k_agent_sign_response);
  // payload: string(signature blob = string "ssh-ed25519", string signature)
  std::size_t at = 0;
  // The sign response payload is string(blob), where blob is string(key type) followed by
  // string(signature).
  auto blob = read_ssh_string(replies[0]->payload, at);
  ASSERT_TRUE(blob);
  std::size_t inner = 0;
  auto type = read_ssh_string(*blob, inner);
  auto signature = read_ssh_string(*blob, inner);
  ASSERT_TRUE(type && signature);
  // An Ed25519 key blob is string "ssh-ed25519" (4 + 11 = 15 bytes) followed by a 4-byte length,
  // so the 32-byte public key starts at offset 19.
  auto public_key = ByteView(agent.key_blob()).subspan(19);
  // Verifying over the exact data sent shows the backing agent signed the client's data, not
  // something the proxy changed.
  EXPECT_TRUE(crypto::ed25519_verify_strict(public_key, data, *signature));

  json r = only_request(daemon);
  const std::string fp = ssh_fingerprint(agent.key_blob());
  // The expected presentation comes from the same classifier, given the fingerprint and host hint
  // the proxy had.
  const auto described = classify_sign_data(data, fp, s.remote_host_hint);
  EXPECT_EQ(r["category"], "SshSigning");
  EXPECT_EQ(r["title"], described.title);
  EXPECT_EQ(r["body"], described.body);
  EXPECT_EQ(r["intent"]["kind"], protocol::k_signature_intent_variants[described.intent.index()]);
  // 45 is the remote_sign_timeout_secs set by base_settings.
  EXPECT_EQ(r["timeout_secs"], 45);
  EXPECT_EQ(r["allow_auto_approve"], true);
  EXPECT_TRUE(r["requester_pid"].is_null());
  EXPECT_FALSE(r.contains("required_key_ref"));
  EXPECT_FALSE(r.contains("sign_payload"));
  // Without a pin or flags, the context holds exactly these five keys and nothing else.
  EXPECT_EQ(context_keys(r),
            (std::set<std::string>{"key_fingerprint", "signing_data_hash", "ssh_flags",
                                   "karvel.ssh_caller.v1", "ssh_signing_location"}));
  EXPECT_EQ(r["context"]["key_fingerprint"], fp);
  EXPECT_EQ(r["context"]["ssh_flags"], 0);
  EXPECT_EQ(r["context"]["karvel.ssh_caller.v1"], caller_json_for_this_process());
  // The caller recorded is this process, since the client end of the socket pair lives here.
  EXPECT_EQ(r["context"]["karvel.ssh_caller.v1"]["peer_pid"], ::getpid());
}

// Only an approval forwards the request to the backing agent. A real denial sets the outcome
// marker to k_outcome_denied. A timeout, a broken daemon answer or a missing daemon refuses the
// client without marking. The daemon, when present, sees exactly one request in every case.
TEST(ProxySign, EveryDaemonAnswerOtherThanApprovalRefusesAndOnlyDenialsMark) {
  const Bytes canned = Wire{}.str("signature").out;
  struct Case {
    std::vector<std::string> standin;  // empty: no daemon at all
    bool forwarded;
    std::vector<std::string> events;  // after "intercepted SSH sign request"
    // "marked" means the outcome marker ends at k_outcome_denied rather than 0.
    bool marked;  // a person's refusal: failed round trips are answered Denied, not marked
  };
  // Expected events are prefixes, so entries ending in "expected " or "I/O error: " match whatever
  // variable text follows.
  const std::string t = " karvel_ssh_agent::proxy: ";
  const std::string refused =
      "INFO" + t + "sign request not approved; sending SSH_AGENT_FAILURE decision=";
  const Case cases[] = {
      {{"--mode", "approve"},
       true,
       {"INFO" + t + "sign request approved; forwarding to backing agent"},
       false},
      {{"--mode", "deny"}, false, {refused + "Denied"}, true},
      {{"--mode", "timeout"}, false, {refused + "TimedOut"}, false},
      {{"--mode", "wrong-challenge"},
       false,
       {"ERROR" + t + "karveld request failed: challenge mismatch in response; denying",
        refused + "Denied"},
       false},
      {{"--mode", "wrong-request-id"},
       false,
       {"ERROR" + t +
            "karveld request failed: protocol error: response request_id mismatch: expected ",
        refused + "Denied"},
       false},
      {{"--mode", "protocol-error"},
       false,
       {"ERROR" + t + "karveld request failed: protocol error: Internal: standin refusal; denying",
        refused + "Denied"},
       false},
      {{"--mode", "close-after-ack"},
       false,
       {"ERROR" + t + "karveld request failed: I/O error: ", refused + "Denied"},
       false},
      {{},
       false,
       {"ERROR" + t +
            "failed to connect to karveld /nonexistent/karveld.sock: connection refused or "
            "socket not found; denying",
        refused + "Denied"},
       false},
  };
  for (const auto& c : cases) {
    const std::string name = c.standin.empty() ? "absent" : c.standin[1];
    SCOPED_TRACE(name);
    LogCapture log;
    std::optional<Standin> daemon;
    if (!c.standin.empty()) daemon.emplace(c.standin);
    FakeAgent agent([&](const AgentFrame&) { return frame_of(k_agent_sign_response, canned); });
    // With no daemon, the default nonexistent socket is used, which produces the connect error the
    // last case expects.
    ProxySettings s = daemon ? base_settings(daemon->socket_path()) : base_settings();
    s.backing_agent = agent.path();
    // The marker starts at 0, so any nonzero value after the call was written by the proxy.
    s.outcome_marker = std::make_shared<OutcomeMarker>(0);
    const Bytes payload = sign_payload(ed25519_blob(0x21), sshsig_data());
    auto replies = converse(s, {sign_request(payload)});
    ASSERT_EQ(replies.size(), 1u) << name;
    EXPECT_EQ(replies[0],
              c.forwarded ? frame_of(k_agent_sign_response, canned) : frame_of(k_agent_failure))
        << name;
    auto received = agent.received();
    EXPECT_EQ(received.size(), c.forwarded ? 1u : 0u) << name;
    if (c.forwarded && !received.empty()) {
      EXPECT_EQ(received[0].payload, payload);
    }
    EXPECT_EQ(s.outcome_marker->load(), c.marked ? k_outcome_denied : 0) << name;
    if (daemon) {
      EXPECT_EQ(daemon->events("frame").size(), 1u) << name;
    }

    auto lines = log.lines();
    // The log must hold the interception line plus every expected event. Extra trailing lines are
    // allowed.
    ASSERT_GE(lines.size(), c.events.size() + 1) << log.text();
    // The interception line comes first in every case and names the key's fingerprint and the
    // purpose guessed from the data.
    EXPECT_EQ(lines[0].rfind("INFO" + t + "intercepted SSH sign request fingerprint=\"" +
                                 ssh_fingerprint(ed25519_blob(0x21)) + "\" purpose=SshSigning",
                             0),
              0u)
        << log.text();
    for (std::size_t i = 0; i < c.events.size(); ++i) {
      EXPECT_EQ(lines[i + 1].rfind(c.events[i], 0), 0u) << name << "\n" << log.text();
    }
  }
}

// Settings flags and the signed data decide the request's category, its title and body, its
// auto-approve flag and its extra context keys. A denying daemon and a failing backing agent keep
// every case at a single failure reply, so only the daemon's record is compared.
TEST(ProxySign, RequestFlagsShapeCategoryPresentationAndContext) {
  struct Case {
    const char* name;
    void (*tweak)(ProxySettings&);
    Bytes key;
    Bytes data;
    std::string category;
    std::set<std::string> extra_keys;
    bool auto_approve;
  };
  const Bytes key = ed25519_blob(0x31);
  const std::set<std::string> login_keys = {"ssh_remote_user", "ssh_session_hash",
                                            "ssh_destination_verified"};
  // A login with both flags becomes SshAuth, cannot be auto-approved and gets a lifetime key.
  // Under agentauth_only, any 32-byte nonce becomes Sudo with its hash in the context, even one
  // that begins like an SSHSIG blob.
  const Case cases[] = {
      {"login, always asks, until decided",
       [](ProxySettings& s) {
         s.always_require_approval = true;
         s.wait_until_decided = true;
       },
       key,
       login_data(key),
       "SshAuth",
       {"ssh_remote_user", "ssh_session_hash", "ssh_destination_verified", "karvel.lifetime.v1"},
       false},
      {"agent authentication",
       [](ProxySettings& s) { s.agentauth_only = true; },
       key,
       Bytes(32, 0x44),
       "Sudo",
       {"agentauth_nonce_sha256"},
       true},
      {"agent authentication of SSHSIG-looking nonce",
       [](ProxySettings& s) { s.agentauth_only = true; },
       key,
       [] {
         Bytes d(32, 0);
         std::memcpy(d.data(), "SSHSIG", 6);
         return d;
       }(),
       "Sudo",
       {"agentauth_nonce_sha256"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    Standin daemon({"--mode", "deny"});
    FakeAgent agent([](const AgentFrame&) { return frame_of(k_agent_failure); });
    ProxySettings s = base_settings(daemon.socket_path());
    s.backing_agent = agent.path();
    c.tweak(s);
    auto replies = converse(s, {sign_request(sign_payload(c.key, c.data))});
    EXPECT_EQ(replies, std::vector{frame_of(k_agent_failure)}) << c.name;
    json r = only_request(daemon);
    EXPECT_EQ(r["category"], c.category) << c.name;
    EXPECT_EQ(r["allow_auto_approve"], c.auto_approve) << c.name;
    std::set<std::string> expected = {"key_fingerprint", "signing_data_hash", "ssh_flags",
                                      "karvel.ssh_caller.v1", "ssh_signing_location"};
    expected.insert(c.extra_keys.begin(), c.extra_keys.end());
    EXPECT_EQ(context_keys(r), expected) << c.name;
    // Flags 0 match what sign_payload sends, so this rebuilds the request the proxy hashed.
    const SignRequest sign{c.key, c.data, 0};
    const std::string fp = ssh_fingerprint(c.key);
    const auto described = classify_sign_data(c.data, fp, s.remote_host_hint);
    // The intent kind follows the classifier even when agentauth_only replaces the title and body.
    EXPECT_EQ(r["intent"]["kind"], protocol::k_signature_intent_variants[described.intent.index()]);
    if (s.agentauth_only) {
      const auto shown = agentauth_presentation(s.remote_host_hint, fp, signing_data_hash(sign));
      EXPECT_EQ(r["title"], shown.title);
      EXPECT_EQ(r["body"], shown.body);
      EXPECT_EQ(r["context"]["agentauth_nonce_sha256"], signing_data_hash(sign));
      // The log still names what the data looks like.
      const char* purpose = c.data[0] == 'S' ? "SshSigning" : "SshAuth";
      EXPECT_EQ(log.count(std::string("purpose=") + purpose), 1u) << log.text();
    } else {
      EXPECT_EQ(r["title"], described.title);
      EXPECT_EQ(r["body"], described.body);
      // wait_until_decided is shown to the daemon as the "until_decided" lifetime.
      EXPECT_EQ(r["context"]["karvel.lifetime.v1"], "until_decided");
    }
  }
}

// After approval, a failure from the backing agent is relayed to the client as is. A backing agent
// that closes ends the session, so the client gets no reply.
TEST(ProxySign, ApprovedButBackingAgentFailsOrCloses) {
  struct Case {
    const char* name;
    FakeAgent::Reply reply;
    std::optional<AgentFrame> client_gets;
  };
  const Case cases[] = {
      {"backing agent fails", [](const AgentFrame&) { return frame_of(k_agent_failure); },
       frame_of(k_agent_failure)},
      {"backing agent closes", [](const AgentFrame&) { return std::optional<AgentFrame>(); },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    Standin daemon({"--mode", "approve"});
    FakeAgent agent(c.reply);
    ProxySettings s = base_settings(daemon.socket_path());
    s.backing_agent = agent.path();
    auto replies = converse(s, {sign_request(sign_payload(ed25519_blob(0x41), sshsig_data()))});
    EXPECT_EQ(replies, std::vector{c.client_gets});
    if (!c.client_gets) {
      EXPECT_EQ(log.count("proxy session ended: unexpected end of stream"), 1u) << log.text();
    }
  }
}

// The daemon holds the request without answering. The client then either half-closes or sends
// another request while it waits. In both cases the proxy must drop its daemon connection within a
// second, forward nothing, leave the marker at 0 and log nothing beyond the interception.
TEST(ProxySign, ClientLeavingWhileTheRequestWaitsDropsTheDaemonConnection) {
  for (bool send_more : {false, true}) {
    LogCapture log;
    Standin daemon({"--mode", "hold"});
    FakeAgent agent([](const AgentFrame&) { return frame_of(k_agent_failure); });
    ProxySettings s = base_settings(daemon.socket_path());
    s.backing_agent = agent.path();
    s.outcome_marker = std::make_shared<OutcomeMarker>(0);
    // Starts as a real frame, so the final EXPECT_FALSE fails if next_frame never ran or returned
    // something.
    std::optional<AgentFrame> reply = frame_of(0);
    bool held = false, closed_in_time = false;
    bool done = run_proxy(s, [&](UnixSocket& client) -> asio::awaitable<void> {
      co_await send_frame(client, k_agentc_sign_request,
                          sign_payload(ed25519_blob(0x51), sshsig_data()));
      // Waiting until the daemon has the request ensures the client leaves while the request is
      // pending, not before it was sent.
      held = co_await eventually([&] { return daemon.events("frame").size() == 1; });
      if (send_more) {
        co_await send_frame(client, k_agentc_request_identities, {});
      } else {
        client.shutdown(UnixSocket::shutdown_send);
      }
      closed_in_time = co_await eventually([&] { return !daemon.events("close").empty(); }, 1000ms);
      reply = co_await next_frame(client);
    });
    ASSERT_TRUE(done);
    EXPECT_TRUE(held);
    EXPECT_TRUE(closed_in_time) << "send_more=" << send_more;
    EXPECT_FALSE(reply);
    auto closes = daemon.events("close");
    ASSERT_EQ(closes.size(), 1u);
    // The daemon must see the proxy close the connection, with exactly one request still held at
    // that moment.
    EXPECT_TRUE(karvel::testing::Standin::closed_by_peer(closes[0])) << closes[0].dump();
    EXPECT_EQ(closes[0]["held"].size(), 1u);
    EXPECT_TRUE(agent.received().empty());
    EXPECT_EQ(s.outcome_marker->load(), 0);
    // Only the interception event: no refusal, no error, no end-of-session line.
    EXPECT_EQ(log.lines().size(), 1u) << log.text();
    EXPECT_EQ(log.count("intercepted SSH sign request"), 1u);
  }
}

// Eight clients, each on its own socket pair, run at once across four executors, all sharing one
// real agent and one daemon. Exactly one signature must come back, the other seven requests are
// refused, and each client still gets its own identities answer.
TEST(ProxyConcurrency, ConnectionsOnAThreadPoolEachGetTheirOwnAnswers) {
  RealAgent agent;
  Standin daemon({"--mode", "approve,deny"});  // the first request is approved, the rest denied
  constexpr int k_clients = 8;
  // As the program runs them: each connection on one of several single-threaded executors.
  sys::Runtime runtime(4);
  std::vector<std::optional<AgentFrame>> identities(k_clients), signatures(k_clients);
  std::atomic<int> finished = 0;
  for (int i = 0; i < k_clients; ++i) {
    auto& io = runtime.next();
    // Both ends of a pair share one executor, so each connection and its client script run on the
    // same single thread.
    UnixSocket server(io), client(io);
    asio::local::connect_pair(server, client);
    ProxySettings s = base_settings(daemon.socket_path());
    s.backing_agent = agent.path();
    asio::co_spawn(io, serve_proxy_client(std::move(server), std::move(s)), asio::detached);
    // The script takes its socket by value and so owns the client end for the whole conversation.
    // Results are written into that client's own slots.
    auto script = [](UnixSocket c, const Bytes& blob, std::optional<AgentFrame>& ids,
                     std::optional<AgentFrame>& sig) -> asio::awaitable<void> {
      co_await send_frame(c, k_agentc_request_identities, {});
      ids = co_await next_frame(c);
      co_await send_frame(c, k_agentc_sign_request, sign_payload(blob, sshsig_data()));
      sig = co_await next_frame(c);
    };
    asio::co_spawn(io, script(std::move(client), agent.key_blob(), identities[i], signatures[i]),
                   [&](std::exception_ptr) {
                     // The last client to finish stops the runtime. The atomic counter matters
                     // because completions run on different threads.
                     if (++finished == k_clients) runtime.stop();
                   });
  }
  // A watchdog: a hang fails the test instead of blocking it.
  asio::steady_timer limit(runtime.main(), 20s);
  limit.async_wait([&](std::error_code ec) {
    // A nonzero error code means the wait was aborted, in which case the runtime is left alone.
    if (!ec) runtime.stop();
  });
  runtime.run();
  ASSERT_EQ(finished.load(), k_clients);
  int signed_count = 0, refused = 0;
  for (int i = 0; i < k_clients; ++i) {
    EXPECT_EQ(blobs_of(identities_of(identities[i])), std::vector<Bytes>{agent.key_blob()});
    ASSERT_TRUE(signatures[i]);
    // Each reply counts as either signed or refused. The totals below require every reply to be
    // one of the two.
    signed_count += signatures[i]->type == k_agent_sign_response;
    refused += signatures[i]->type == k_agent_failure;
  }
  EXPECT_EQ(signed_count, 1);
  EXPECT_EQ(refused, k_clients - 1);
  // Every client's sign request reached the daemon, including the seven it denied.
  EXPECT_EQ(daemon.events("frame").size(), std::size_t(k_clients));
}

}  // namespace
}  // namespace karvel::sshagent
