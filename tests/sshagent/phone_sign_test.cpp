// Signatures made by phone-held keys: the approval request the daemon receives, the checks on
// the signature it returns, and the client's answer, against the stand-in daemon.

#include "sshagent/phone_sign.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <asio/detached.hpp>
#include <nlohmann/json.hpp>
#include <set>

#include "base/base64.hpp"
#include "base/hex.hpp"
#include "crypto/ed25519.hpp"
#include "proxy_harness.hpp"
#include "sshagent/sign_checks.hpp"
#include "support/ed25519_key.hpp"

namespace karvel::sshagent {
namespace {

using namespace proxytest;
using karvel::testing::Standin;
using nlohmann::json;

// A phone key made from a fixed seed, as the stand-in holds it with --phone-seed.
struct PhoneKey {
  testing::TestKey test_key;
  std::string seed_hex;
  RemoteKey key;
};

PhoneKey phone_key(std::uint8_t fill, std::string label = "pixel") {
  const testing::TestKey k(fill);
  PhoneKey out{k, k.seed_hex(), {}};
  out.key.public_key = k.public_key;
  out.key.key_blob = k.blob();
  out.key.label = std::move(label);
  out.key.fingerprint = ssh_fingerprint(out.key.key_blob);
  return out;
}

crypto::Ed25519Signature sign_with(const PhoneKey& k, ByteView data) {
  return k.test_key.sign(data);
}

// The 45 seconds is checked later as `timeout_secs` in the request. The marker starts at 0 so each
// test can see whether a denial was recorded.
ProxySettings settings_for(std::string daemon_socket) {
  ProxySettings s;
  s.karveld_socket = std::move(daemon_socket);
  s.remote_sign_timeout_secs = 45;
  s.outcome_marker = std::make_shared<OutcomeMarker>(0);
  return s;
}

// What one call did: its result and the answer it gives the client (nullopt: none).
struct Outcome {
  AgentIoResult<void> result;
  std::optional<AgentFrame> answer;
};

// A null `destination` means the request targets no pinned destination. `kept_binding` and
// `caller` stay empty unless a test supplies them.
struct Call {
  const PhoneKey& phone;
  Bytes data;
  const VerifiedDestination* destination = nullptr;
  std::optional<Bytes> kept_binding = {};
  std::optional<CallerContext> caller = {};
};

// `handle_remote_sign` runs on a private io_context for at most 20 seconds, and a result that was
// never set throws. An error result is returned with no answer, and a success carries the frame
// meant for the client.
Outcome run_sign(const ProxySettings& settings, const Call& call) {
  asio::io_context io;
  std::optional<AgentIoResult<AgentFrame>> result;
  // A named closure: the coroutine reads its captures through it until io.run() ends.
  auto body = [&]() -> asio::awaitable<void> {
    // A named request: g++ 12 destroys a temporary argument of a coroutine twice.
    const SignRequest request{call.phone.key.key_blob, call.data, 0};
    result = co_await handle_remote_sign(request, call.phone.key, call.destination, settings,
                                         call.kept_binding, call.caller);
  };
  asio::co_spawn(io, body(), asio::detached);
  io.run_for(std::chrono::seconds(20));
  if (!result) throw std::runtime_error("the phone road did not finish");
  // This is the path taken when the round trip itself errors; every test below expects a success
  // result, even when the answer is FAILURE.
  if (!*result) return {std::unexpected(std::move(result->error())), std::nullopt};
  return {{}, std::move(**result)};
}

// The daemon must have seen exactly one frame, named ApprovalRequest, with an empty `problems`
// list. With no frame, an empty object is returned so the checks that follow fail instead of
// indexing nothing.
json only_request(const Standin& daemon) {
  auto frames = daemon.events("frame");
  EXPECT_EQ(frames.size(), 1u);
  if (frames.empty()) return json::object();
  EXPECT_EQ(frames[0]["name"], "ApprovalRequest");
  EXPECT_EQ(frames[0]["problems"], json::array());
  return frames[0]["record"];
}

// Comparing key sets makes an extra or missing context entry fail the test.
std::set<std::string> keys_of(const json& object) {
  std::set<std::string> out;
  for (auto& [k, v] : object.items()) out.insert(k);
  return out;
}

constexpr std::string_view k_verify_event =
    "ERROR karvel_ssh_agent::proxy: remote sign approved but the returned signature does not "
    "verify against the requested key; refusing to hand it to the client";
constexpr std::string_view k_hex_event =
    "ERROR karvel_ssh_agent::proxy: remote sign approved but sig_hex was not a valid 64-byte "
    "hex string";

TEST(PhoneSign, ApprovedSignatureIsVerifiedAndReturned) {
  const PhoneKey phone = phone_key(0x42);
  for (const char* variant : {"good", "upper"}) {
    SCOPED_TRACE(variant);
    Standin daemon(
        {"--mode", "phone-sign", "--phone-seed", phone.seed_hex, "--phone-sig", variant});
    LogCapture log;
    const Bytes data = sshsig_data();
    const Outcome got = run_sign(settings_for(daemon.socket_path()), {phone, data});

    ASSERT_TRUE(got.result) << got.result.error().message();
    ASSERT_TRUE(got.answer);
    EXPECT_EQ(got.answer->type, k_agent_sign_response);
    EXPECT_EQ(got.answer->payload, encode_ed25519_signature(sign_with(phone, data)));
    EXPECT_EQ(got.answer->payload.size(), 87u);
    // Exactly two lines: the request line with fingerprint and payload type, then the approval
    // line.
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "INFO karvel_ssh_agent::proxy: remote sign request fingerprint=\"" +
                      phone.key.fingerprint + "\" payload_type=\"sshsig-preimage\"",
                  "INFO karvel_ssh_agent::proxy: remote sign request approved; returning device "
                  "signature"}));

    const json req = only_request(daemon);
    EXPECT_EQ(req["category"], "RemoteSign");
    EXPECT_EQ(req["timeout_secs"], 45);
    EXPECT_EQ(req["allow_auto_approve"], true);
    EXPECT_TRUE(req["requester_pid"].is_null());
    EXPECT_EQ(req["required_key_ref"],
              (json{{"algorithm", "Ed25519"},
                    {"public_material",
                     {{"kind", "SshFingerprint"},
                      {"fingerprint", phone.key.fingerprint},
                      {"pubkey_blob_b64", base::base64_encode(phone.key.key_blob)}}},
                    {"hint", "pixel"}}));
    EXPECT_EQ(req["sign_payload"], (json{{"data", base::base64_encode(data)},
                                         {"payload_type", "sshsig-preimage"},
                                         {"display_hash", ""}}));
    EXPECT_EQ(req["context"], (json{{"ssh_signing_location", "phone"}}));
  }
}

// Here `always_require_approval` turns `allow_auto_approve` off, and `wait_until_decided` shows up
// as the "until_decided" lifetime. The destination and caller add the SshAuth intent, the title
// and body, and the binding, host key and caller context entries.
TEST(PhoneSign, LoginToPinnedDestinationCarriesBindingCallerAndLifetime) {
  const PhoneKey phone = phone_key(0x43, "phone-login");
  Standin daemon({"--mode", "phone-sign", "--phone-seed", phone.seed_hex});
  ProxySettings settings = settings_for(daemon.socket_path());
  settings.always_require_approval = true;
  settings.wait_until_decided = true;
  const VerifiedDestination destination{"prod-db", "deploy", "SHA256:hostkeyfp", "ab"};
  CallerContext caller;
  caller.kind = "command";
  caller.command = "uptime";
  caller.peer_pid = 4242;
  const Bytes binding = {1, 2, 255};

  const Outcome got = run_sign(
      settings, {phone, login_data(phone.key.key_blob, "deploy"), &destination, binding, caller});
  ASSERT_TRUE(got.result);
  ASSERT_TRUE(got.answer);
  EXPECT_EQ(got.answer->type, k_agent_sign_response);

  const json req = only_request(daemon);
  EXPECT_EQ(req["allow_auto_approve"], false);
  EXPECT_EQ(req["sign_payload"]["payload_type"], "ssh-auth-challenge");
  EXPECT_EQ(req["intent"], (json{{"kind", "SshAuth"},
                                 {"key_fingerprint", phone.key.fingerprint},
                                 {"remote_host", "prod-db"},
                                 {"remote_user", "deploy"},
                                 {"local_user", proxy_local_user()}}));
  // The expected title and body come from the same presenter, called with "user@label" and the
  // verified flag set.
  const Presentation shown = describe_ssh_connection(caller, "deploy@prod-db", true);
  EXPECT_EQ(req["title"], shown.title);
  EXPECT_EQ(req["body"], shown.body);
  const json& ctx = req["context"];
  // The context must hold exactly these eight entries.
  EXPECT_EQ(keys_of(ctx),
            (std::set<std::string>{"ssh_remote_user", "ssh_session_hash",
                                   "ssh_destination_verified", "ssh_signing_location",
                                   "karvel.ssh_caller.v1", "ssh_session_binding_v1",
                                   "ssh_host_key_fingerprint", "karvel.lifetime.v1"}));
  // The binding bytes are carried as a JSON array of numbers.
  EXPECT_EQ(ctx["ssh_session_binding_v1"], (json{{"binding_message", {1, 2, 255}}}));
  EXPECT_EQ(ctx["ssh_host_key_fingerprint"], "SHA256:hostkeyfp");
  EXPECT_EQ(ctx["karvel.lifetime.v1"], "until_decided");
  EXPECT_EQ(ctx["karvel.ssh_caller.v1"]["peer_pid"], 4242);
}

// Every way a signature can be unfit: the client gets FAILURE and the one event says why.
TEST(PhoneSign, UnfitSignaturesNeverReachTheClient) {
  const PhoneKey phone = phone_key(0x44);
  struct Case {
    std::vector<std::string> options;
    std::string event;
  };
  // Each case's options are appended after the base arguments.
  const Case cases[] = {
      {{"--mode", "phone-sign-bad"}, std::string(k_verify_event)},
      {{"--phone-sig", "flipped"}, std::string(k_verify_event)},
      {{"--phone-sig", "short"}, std::string(k_hex_event)},
      {{"--phone-sig", "secp256r1"},
       "ERROR karvel_ssh_agent::proxy: remote sign approved but returned signature algorithm "
       "is not Ed25519 (MVP is Ed25519-only) algorithm=\"Secp256r1\""},
      {{"--phone-sig", "none"},
       "ERROR karvel_ssh_agent::proxy: remote sign approved but karveld returned no signature"},
  };
  for (const auto& c : cases) {
    // The trace shows the case's last option, which differs between every case.
    SCOPED_TRACE(c.options.back());
    std::vector<std::string> args = {"--mode", "phone-sign", "--phone-seed", phone.seed_hex};
    args.insert(args.end(), c.options.begin(), c.options.end());
    Standin daemon(args);
    LogCapture log;
    const ProxySettings settings = settings_for(daemon.socket_path());
    const Outcome got = run_sign(settings, {phone, sshsig_data()});
    ASSERT_TRUE(got.result);
    EXPECT_EQ(got.answer, (AgentFrame{k_agent_failure, {}}));
    ASSERT_EQ(log.lines().size(), 2u) << log.text();
    EXPECT_EQ(log.lines()[1], c.event);
    EXPECT_EQ(settings.outcome_marker->load(), 0);
  }
}

// Hex and key checks that the stand-in cannot produce, on the pure check.
TEST(PhoneSign, SignatureCheckTable) {
  // 64 signature bytes make 128 hex digits. 126 and 130 are wrong lengths, 127 is odd, and "zz" is
  // not hex. Wrong data or another key's signature must fail verification.
  const PhoneKey phone = phone_key(0x45), other = phone_key(0x46);
  const Bytes data = base::to_bytes("data to sign");
  const std::string good = base::hex_encode(sign_with(phone, data));
  auto upper = good;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  using F = PhoneSignatureFault;
  struct Case {
    const char* name;
    std::string hex;
    ByteView data;
    std::optional<F> fault;
  };
  const Bytes other_data = base::to_bytes("other data");
  const Case cases[] = {
      {"good", good, data, std::nullopt},
      {"upper-case digits", upper, data, std::nullopt},
      {"126 digits", good.substr(0, 126), data, F::bad_hex},
      {"130 digits", good + "00", data, F::bad_hex},
      {"odd length", good.substr(0, 127), data, F::bad_hex},
      {"not hex", "zz" + good.substr(2), data, F::bad_hex},
      {"other data", good, other_data, F::does_not_verify},
      {"other key", base::hex_encode(sign_with(other, data)), data, F::does_not_verify},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    protocol::ReturnedSignature sig;
    sig.sig_hex = c.hex;
    // The returned public material names another key; only the configured one counts.
    sig.public_material = protocol::material::SshFingerprint{other.key.fingerprint, ""};
    const auto got = check_phone_signature(sig, phone.key.public_key, c.data);
    if (c.fault) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *c.fault);
    } else {
      ASSERT_TRUE(got);
      // Even for the upper-case input, the result is raw bytes, so re-encoding gives the
      // lower-case `good`.
      EXPECT_EQ(base::hex_encode(*got), good);
    }
  }
  protocol::ReturnedSignature rsa;
  rsa.algorithm = protocol::KeyAlgorithm::RsaPss;
  rsa.sig_hex = "not even looked at";
  // The sig_hex is not valid hex, yet the fault is `not_ed25519`, so the algorithm is checked
  // before the hex is parsed.
  EXPECT_EQ(check_phone_signature(rsa, phone.key.public_key, data).error(), F::not_ed25519);
  EXPECT_EQ(check_phone_signature(std::nullopt, phone.key.public_key, data).error(), F::missing);

  // A small-order key (the identity point) with R = identity, S = 0 passes the lenient
  // equation for any data; the strict check refuses it.
  std::array<std::uint8_t, 32> identity{1};
  // The assertion below shows this forgery passes the lenient verify, so its refusal can come only
  // from the strict check in `check_phone_signature`.
  std::array<std::uint8_t, 64> forged{1};
  protocol::ReturnedSignature degenerate;
  degenerate.sig_hex = base::hex_encode(forged);
  ASSERT_TRUE(crypto::ed25519_verify_rfc8032(identity, data, forged));
  EXPECT_EQ(check_phone_signature(degenerate, identity, data).error(), F::does_not_verify);
}

// Denied sets the marker to 2 and TimedOut leaves it at 0. A key the daemon does not hold is
// answered as Denied with source NoSuchKey, so it also marks 2.
TEST(PhoneSign, DecisionsOtherThanApproved) {
  const PhoneKey held = phone_key(0x47), unheld = phone_key(0x48);
  struct Case {
    const char* mode;
    const PhoneKey& key;
    const char* decision;
    std::uint8_t marker;
  };
  const Case cases[] = {
      {"deny", held, "Denied", 2},
      {"timeout", held, "TimedOut", 0},
      {"phone-sign", unheld, "Denied", 2},  // the daemon holds no such key
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    Standin daemon({"--mode", c.mode, "--phone-seed", held.seed_hex});
    LogCapture log;
    const ProxySettings settings = settings_for(daemon.socket_path());
    const Outcome got = run_sign(settings, {c.key, sshsig_data()});
    ASSERT_TRUE(got.result);
    EXPECT_EQ(got.answer, (AgentFrame{k_agent_failure, {}}));
    ASSERT_EQ(log.lines().size(), 2u) << log.text();
    EXPECT_EQ(log.lines()[1],
              fmt::format("INFO karvel_ssh_agent::proxy: remote sign request not approved "
                          "decision={}",
                          c.decision));
    EXPECT_EQ(settings.outcome_marker->load(), c.marker);
    // `Case` holds the key by reference, so comparing addresses picks out the unheld case.
    if (&c.key == &unheld) {
      // The stand-in may log its answer just after the client has read it.
      auto sent = daemon.events("sent");
      // The poll runs up to 200 times at 10 ms, about two seconds, before requiring both sent
      // events.
      for (int i = 0; i < 200 && sent.size() < 2; ++i) {
        std::this_thread::sleep_for(10ms);
        sent = daemon.events("sent");
      }
      ASSERT_EQ(sent.size(), 2u);
      EXPECT_EQ(sent.back()["record"]["source"], "NoSuchKey");
    }
  }
}

// The round trip fails: one ERROR event with the client error's text, FAILURE, and the
// outcome marker is left alone.
TEST(PhoneSign, FailedRoundTrip) {
  // Both cases must give one ERROR line, a FAILURE answer, an untouched marker, and no frame at
  // the daemon.
  const PhoneKey phone = phone_key(0x49);
  Standin daemon({"--mode", "phone-sign", "--phone-seed", phone.seed_hex});
  struct Case {
    const char* name;
    std::string socket;
    Bytes data;
    std::string error;
  };
  // The absent case points at a socket path that does not exist in the daemon's directory.
  const Case cases[] = {
      {"daemon absent", (daemon.dir() / "absent.sock").string(), sshsig_data(),
       "connection refused or socket not found"},
      // 800000 bytes are 1066668 in base64: past the daemon's frame limit, nothing is sent.
      {"request too large", daemon.socket_path(), Bytes(800000, 0x61),
       "protocol error: outgoing message too large: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    const ProxySettings settings = settings_for(c.socket);
    const Outcome got = run_sign(settings, {phone, c.data});
    ASSERT_TRUE(got.result);
    EXPECT_EQ(got.answer, (AgentFrame{k_agent_failure, {}}));
    ASSERT_EQ(log.lines().size(), 2u) << log.text();
    const std::string prefix =
        "ERROR karvel_ssh_agent::proxy: karveld request failed for remote sign: " + c.error;
    // Only the prefix is compared because details follow the error text; the line must still end
    // with "; denying".
    EXPECT_EQ(log.lines()[1].substr(0, prefix.size()), prefix);
    EXPECT_TRUE(log.lines()[1].ends_with("; denying")) << log.lines()[1];
    EXPECT_EQ(settings.outcome_marker->load(), 0);
  }
  // No frame arrived in either case, which shows the oversized request was refused before anything
  // reached the daemon.
  EXPECT_TRUE(daemon.events("frame").empty());
}

// Through the proxy connection: a client that leaves while the phone approval waits gets
// nothing, the daemon connection is closed and no further event is written.
TEST(PhoneSign, ClientLeavingWhileThePhoneWaitsDropsTheDaemonConnection) {
  // In hold mode the daemon keeps the approval open. The client waits until the frame has arrived,
  // then shuts down its sending side. The proxy must then close the daemon connection within a
  // second, send no reply and log nothing beyond the request line.
  const PhoneKey phone = phone_key(0x4b);
  LogCapture log;
  Standin daemon({"--mode", "hold", "--phone-seed", phone.seed_hex});
  ProxySettings s = settings_for(daemon.socket_path());
  s.remote_keys = std::make_shared<const std::vector<RemoteKey>>(std::vector{phone.key});
  // Starting with a non-empty frame means EXPECT_FALSE can pass only if `next_frame` really
  // returned nullopt.
  std::optional<AgentFrame> reply = AgentFrame{};
  bool held = false, closed_in_time = false;
  const bool done = run_proxy(s, [&](UnixSocket& client) -> asio::awaitable<void> {
    co_await send_frame(client, k_agentc_sign_request,
                        sign_payload(phone.key.key_blob, sshsig_data()));
    held = co_await eventually([&] { return daemon.events("frame").size() == 1; });
    // Shutting down only the send side lets the proxy read end-of-stream while the client can
    // still read any reply.
    client.shutdown(UnixSocket::shutdown_send);
    closed_in_time = co_await eventually([&] { return !daemon.events("close").empty(); }, 1000ms);
    reply = co_await next_frame(client);
  });
  ASSERT_TRUE(done);
  EXPECT_TRUE(held);
  EXPECT_TRUE(closed_in_time);
  EXPECT_FALSE(reply);
  const auto closes = daemon.events("close");
  ASSERT_EQ(closes.size(), 1u);
  // The close must be reported as made by the peer, that is, the proxy side dropped the daemon
  // connection.
  EXPECT_TRUE(karvel::testing::Standin::closed_by_peer(closes[0])) << closes[0].dump();
  EXPECT_EQ(s.outcome_marker->load(), 0);
  EXPECT_EQ(log.lines().size(), 1u) << log.text();
  EXPECT_EQ(log.count("remote sign request fingerprint="), 1u);
}

}  // namespace
}  // namespace karvel::sshagent
