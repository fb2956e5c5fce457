// Our record encoders against python3-msgpack: tests/support/pack_records.py packs the
// same records from its own description, and every payload must match byte for byte.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/hex.hpp"
#include "base/time.hpp"
#include "protocol/encode.hpp"
#include "support/python.hpp"

namespace karvel::protocol {
namespace {

using base::Bytes;
using base::JsonValue;

// Fixed inputs shared by many cases. The payloads can match byte for byte only if both sides
// encode the same values.
const std::string k_challenge = "q2tXyD3b1u7kY0mZcL9vJw4HfR8sNaPeGoTiUxBhWjE";

// Parses a literal UUID. k_id_b and k_id_c cover the lowest and highest possible values.
base::Uuid id(const char* text) {
  return *base::Uuid::parse(text);
}
const base::Uuid k_id_a = id("0193a5b2-7c00-7def-8123-456789abcdef");
const base::Uuid k_id_b = id("00000000-0000-0000-0000-000000000000");
const base::Uuid k_id_c = id("ffffffff-ffff-ffff-ffff-ffffffffffff");

// Parses an RFC 3339 literal into the time type the records store.
base::UtcTime at(const char* text) {
  return *base::parse_rfc3339(text);
}

// An object whose members keep the given order.
JsonValue obj(std::vector<std::pair<std::string, JsonValue>> members) {
  JsonValue out = JsonValue::object();
  // Insertion order is kept, so a call such as obj({{"zeta", …}, {"alpha", …}}) encodes zeta
  // first, not in sorted order.
  for (auto& [k, v] : members) out[k] = std::move(v);
  return out;
}
// Builds hex-looking text of a set length; for example repeat("ab", 32) gives 64 characters.
std::string repeat(const char* piece, int times) {
  std::string out;
  for (int n = 0; n < times; ++n) out += piece;
  return out;
}
// Two-digit key names, for example n = 7 gives "k07" and n = 16 gives "k16". The digits are only
// right for n below 100.
std::string fmt_key(std::uint64_t n) {
  return std::string("k") + char('0' + n / 10) + char('0' + n % 10);
}

// u and i pick the unsigned or signed constructor, so the encoder sees the intended signedness for
// each number.
JsonValue u(std::uint64_t v) {
  return JsonValue(v);
}
JsonValue i(std::int64_t v) {
  return JsonValue(v);
}

// Unsorted keys, an empty object, an empty array and a 16-element array, all nested inside one
// value.
JsonValue nested() {
  JsonValue mid = JsonValue::array();
  for (std::uint64_t n = 0; n < 16; ++n) mid.push_back(u(n));
  return obj({{"zeta", JsonValue::array({nullptr, true, false,
                                         obj({{"inner", "x"}, {"alpha", JsonValue::array()}})})},
              {"alpha", JsonValue::object()},
              {"mid", mid}});
}

Context rich_context() {
  JsonValue numbers = JsonValue::array();
  // Each pair sits on either side of a MessagePack width limit (127/128, 255/256, 65535/65536,
  // 2^32-1/2^32), so every unsigned integer form gets encoded at least once.
  for (std::uint64_t n : {0ull, 1ull, 127ull, 128ull, 255ull, 256ull, 65535ull, 65536ull,
                          4294967295ull, 4294967296ull, 18446744073709551615ull}) {
    numbers.push_back(u(n));
  }
  // The same idea for the negative forms: -32/-33, -128/-129, -32768/-32769, the int32 edge, and
  // the int64 minimum.
  for (std::int64_t n : std::initializer_list<std::int64_t>{
           -1ll, -32ll, -33ll, -128ll, -129ll, -32768ll, -32769ll, -2147483648ll, -2147483649ll,
           std::numeric_limits<std::int64_t>::min()}) {
    numbers.push_back(i(n));
  }
  // -0.0 checks that the sign of zero survives, and 1e300 checks that large values are not
  // narrowed to single precision.
  for (double d : {1.5, -0.0, 1e300, -2.25}) numbers.push_back(JsonValue(d));
  // The string lengths 0, 31, 32, 255 and 256 cross the limits of the short and one-byte-length
  // string forms.
  JsonValue strings =
      JsonValue::array({"", "\xc3\xa9\xe2\x9c\x93", std::string(31, 'a'), std::string(32, 'b'),
                        std::string(255, 'c'), std::string(256, 'd')});
  return {
      {"karvel.ssh_caller.v1", obj({{"pid", u(4242)},
                                    {"exe", "/usr/bin/ssh"},
                                    {"argv", JsonValue::array({"ssh", "host"})}})},
      {"numbers", numbers},
      {"strings", strings},
      {"nested", nested()},
      {"null", nullptr},
      {"t", true},
  };
}

// Baseline request that the other cases change field by field. Optional fields left unset show how
// absent values are encoded.
ApprovalRequest request() {
  ApprovalRequest r;
  r.request_id = k_id_a;
  r.category = RequestCategory::SshSigning;
  r.title = "Sign with key";
  r.body = "A longer body text that is more than thirty-two bytes long.";
  r.timeout_secs = 300;
  r.allow_auto_approve = false;
  r.challenge = k_challenge;
  return r;
}

// Copies the baseline and sets only the intent, so each intent case differs from request_minimal
// in that one field.
ApprovalRequest request_with(SignatureIntent intent) {
  auto r = request();
  r.intent = std::move(intent);
  return r;
}

const SignPayload k_sign_payload{"ZGF0YQ", "ssh-sig", "SHA256:00"};

// Approved response with the shared id and challenge. The last field is left empty.
ApprovalResponse response(DecisionSource source) {
  return {k_id_a, Decision::Approved, k_challenge, std::move(source), {}};
}

// Every case, with the payload our encoders produce.
std::map<std::string, Bytes> our_cases() {
  std::map<std::string, Bytes> out;
  // A failing encoder is recorded as a test failure, but its name is still stored with empty
  // bytes. The later comparison then shows a byte mismatch instead of a missing C++ twin.
  auto add = [&](const std::string& name, const ClientResult<Bytes>& r) {
    EXPECT_TRUE(r) << name << ": " << r.error().message();
    out[name] = r ? *r : Bytes{};
  };

  add("request_minimal", encode_approval_request(request()));
  {
    auto r = request();
    r.requester_pid = 4242;
    r.context = rich_context();
    r.intent = intent::GitCommit{"SHA256:abc",
                                 "/src/repo",
                                 {},
                                 "Fix it",
                                 "",
                                 "dHJlZQ==",
                                 {std::string(40, 'a'), std::string(40, 'b')},
                                 {}};
    r.required_key_ref = RequiredKeyRef{KeyAlgorithm::Ed25519,
                                        material::SshFingerprint{"SHA256:xyz", "AAAA"}, "laptop"};
    r.sign_payload = k_sign_payload;
    add("request_full", encode_approval_request(r));
  }
  {
    auto r = request();
    r.category = RequestCategory::Manual;
    // requester_pid at the uint32 maximum.
    r.requester_pid = 4294967295u;
    // 17 context entries, more than the 15 that the smallest MessagePack map form can hold.
    for (std::uint64_t n = 0; n < 17; ++n) r.context[fmt_key(n)] = u(n);
    add("request_big_context", encode_approval_request(r));
  }
  add("request_git_tag", encode_approval_request(request_with(intent::GitTag{
                             "SHA256:abc", "/src/repo", "v1.0", "release", std::string(40, 'c')})));
  add("request_ssh_auth", encode_approval_request(request_with(
                              intent::SshAuth{"SHA256:xyz", "example.net", "git", "ana"})));
  add("request_eth_transaction",
      encode_approval_request(request_with(intent::EthTransaction{
          "0x1111",
          "0x2222",
          "1000000000000000000",
          "0xa9059cbb",
          1,
          "21000",
          {},
          "2",
          std::uint64_t{1} << 32,
          DecodedCall{"a9059cbb", "transfer",
                      JsonValue::array({obj({{"to", "0x3333"}, {"amount", i(-5)}}), 1.25})}})));
  add("request_eth_personal_sign", encode_approval_request(request_with(
                                       intent::EthPersonalSign{"0x1111", "hello", "0x68656c6c6f",
                                                               SiweFields{"example.com",
                                                                          "0x1111",
                                                                          {},
                                                                          "https://example.com",
                                                                          "1",
                                                                          137,
                                                                          "n0nce",
                                                                          "2026-01-01T00:00:00Z",
                                                                          "2026-01-02T00:00:00Z",
                                                                          {},
                                                                          {},
                                                                          {"ipfs://x"}}})));
  add("request_eth_typed_data", encode_approval_request(request_with(intent::EthTypedData{
                                    "0x1111", obj({{"types", JsonValue::object()},
                                                   {"primaryType", "Mail"},
                                                   {"domain", obj({{"chainId", u(1)}})}})})));
  add("request_sudo", encode_approval_request(
                          request_with(intent::Sudo{"ana", "root", "/usr/bin/apt update", "box"})));
  add("request_agent_tool",
      encode_approval_request(request_with(intent::AgentTool{"coder", "Bash", nested(), "/work"})));
  add("request_generic", encode_approval_request(request_with(intent::Generic{"T", "B"})));
  {
    auto r = request();
    r.required_key_ref = RequiredKeyRef{KeyAlgorithm::Secp256r1, material::Raw{"AQID"}, {}};
    add("request_raw_key", encode_approval_request(r));
  }
  add("policy_query", encode_policy_query({RequestCategory::CryptoSign, rich_context()}));
  // Ping carries the uint64 maximum.
  add("ping", encode_ping({18446744073709551615ull}));
  add("cancel", encode_cancel({k_id_a, {}}));
  add("cancel_reason", encode_cancel({k_id_a, "user gave up"}));
  add("admin_cancel", encode_admin_cancel({k_id_a, {}, {}}));
  add("admin_cancel_full", encode_admin_cancel({k_id_a, "tok", "stale"}));
  add("local_decision",
      encode_local_decision({k_id_a, k_challenge, std::string(64, '0'), Decision::Approved}));

  // One response case for each DecisionSource variant, and for each CancellationBy value. Each
  // name gets the response_ prefix in the loop below.
  const std::pair<const char*, DecisionSource> sources[] = {
      {"notification_button", source::NotificationButton{"ntfy", {}}},
      {"notification_button_token", source::NotificationButton{"apns", "tok"}},
      {"policy_auto_approve", source::PolicyAutoApprove{"r1"}},
      {"policy_auto_deny", source::PolicyAutoDeny{"r2"}},
      {"cli_override", source::CliOverride{}},
      {"timeout", source::Timeout{}},
      {"notify_failed", source::NotifyFailed{}},
      {"device", source::Device{"phone-1"}},
      {"cancelled_client", source::Cancelled{CancellationBy::Client}},
      {"cancelled_disconnect", source::Cancelled{CancellationBy::ClientDisconnect}},
      {"cancelled_admin", source::Cancelled{CancellationBy::Admin}},
      {"cancelled_device", source::Cancelled{CancellationBy::Device}},
      {"no_such_key", source::NoSuchKey{}},
  };
  for (const auto& [name, source] : sources) {
    add(std::string("response_") + name, encode_approval_response(response(source)));
  }
  {
    auto r = response(source::CliOverride{});
    r.decision = Decision::Denied;
    r.signature = ReturnedSignature{KeyAlgorithm::Secp256k1, material::EvmAddress{"0x1111"},
                                    repeat("ab", 65)};
    add("response_signed", encode_approval_response(r));
  }
  add("ack", encode_ack({k_id_a}));
  add("protocol_error", encode_protocol_error({ErrorCode::UnknownMessageType, "gone"}));
  add("pong", encode_pong({7}));
  add("policy_result", encode_policy_query_result({PolicyAction::Approve, "rule-9"}));
  add("policy_result_default", encode_policy_query_result({PolicyAction::RequireHuman, {}}));
  add("host_info", encode_host_info({repeat("ab", 32), "workstation"}));
  add("inbox_empty", encode_local_inbox({repeat("ab", 32), "w", {}}));
  {
    PendingSession undecided;
    undecided.request_id = k_id_b;
    undecided.category = RequestCategory::AgentTool;
    undecided.title = "Run tool";
    undecided.context = rich_context();
    undecided.challenge = k_challenge;
    // 70000 needs more than 16 bits. The expiry date far in the future checks the high end of the
    // time range.
    undecided.requester_pid = 70000;
    undecided.requester_uid = 1000;
    undecided.state = SessionState::Pending;
    undecided.created_at = at("2026-12-13T08:00:00Z");
    undecided.expires_at = at("9999-12-31T23:59:59Z");

    PendingSession decided;
    decided.request_id = k_id_c;
    decided.category = RequestCategory::RemoteSign;
    decided.title = "Remote";
    decided.body = "b";
    decided.challenge = "c";
    decided.state = SessionState::Resolved;
    // The epoch, plus times with millisecond, nanosecond and microsecond fractions, check how each
    // precision is written.
    decided.created_at = at("1970-01-01T00:00:00Z");
    decided.expires_at = at("2026-12-13T08:00:00.123Z");
    decided.decided_at = at("2026-12-13T08:00:00.123456789Z");
    decided.decision = Decision::Denied;
    decided.decision_source = source::Cancelled{CancellationBy::Admin};
    decided.notify_attempts = {
        {"ntfy", at("2026-12-13T08:00:00.000001Z"), true, "m1", {}},
        {"apns", at("2026-12-13T08:00:01Z"), false, {}, "unreachable"},
    };
    decided.intent = intent::Generic{"T", "B"};
    decided.required_key_ref =
        RequiredKeyRef{KeyAlgorithm::RsaPkcs1, material::X509SpkiSha256{"00ff"}, {}};
    decided.sign_payload = k_sign_payload;
    add("inbox", encode_local_inbox({repeat("ab", 32), "w", {undecided, decided}}));
  }
  add("signed_decision",
      encode_signed_decision({1, response(source::Device{"phone-1"}), std::string(64, 'f'),
                              at("2026-12-13T08:05:00Z"), repeat("cd", 32), repeat("ef", 64)}));
  return out;
}

TEST(PythonPackTest, EncodersMatchPythonMsgpackByteForByte) {
  // Python's cases drive the loop, so each name it prints must have a C++ counterpart with
  // identical bytes.
  const auto theirs = karvel::testing::python_named_bytes("pack_records.py");
  const auto ours = our_cases();
  ASSERT_FALSE(theirs.empty());
  for (const auto& [name, bytes] : theirs) {
    auto it = ours.find(name);
    if (it == ours.end()) {
      ADD_FAILURE() << "no C++ twin for " << name;
      continue;
    }
    SCOPED_TRACE(name);
    // Comparing hex text makes a mismatch readable in the failure output.
    EXPECT_EQ(base::hex_encode(it->second), base::hex_encode(bytes));
  }
  // The loop only walks Python's names, so this size check catches C++ cases that Python never
  // produced.
  EXPECT_EQ(ours.size(), theirs.size());
}

}  // namespace
}  // namespace karvel::protocol
