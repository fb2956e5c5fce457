// The reply readers against payloads packed by python3-msgpack in every accepted form, and
// against the library's own writer (write, then read back the same record).

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <variant>

#include "base/hex.hpp"
#include "protocol/decode.hpp"
#include "protocol/encode.hpp"
#include "support/python.hpp"

namespace karvel::protocol {
namespace {

// ---------------------------------------------------------------------------------------
// The records that tests/support/pack_replies.py packs.

const std::string k_host_key = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
const std::string k_challenge = "q1Vf0dJ6fS3m0nbq6lU0r1R7Xh2Zt9Wb8c4e5g6h7iA";
// 64 copies of "ab" make 128 hex digits. This one string fills every signature field in the
// records.
const std::string k_sig_hex = [] {
  std::string s;
  for (int i = 0; i < 64; ++i) s += "ab";
  return s;
}();

// Dereferences the parse result directly, so callers pass only text that parses.
base::Uuid uuid(std::string_view text) {
  return *base::Uuid::parse(text);
}
// The two ids differ only in their last digit, which keeps the two inbox sessions apart.
const base::Uuid k_id = uuid("01890a5d-ac96-774b-bcce-b302099a8057");
const base::Uuid k_id2 = uuid("01890a5d-ac96-774b-bcce-b302099a8058");

// A Denied reply with a CLI-override source and no returned signature. It is used on its own and
// also wrapped inside the signed decision record.
ApprovalResponse response_plain() {
  return {k_id, Decision::Denied, k_challenge, source::CliOverride{}, std::nullopt};
}

// Sets every optional PendingSession field, so that each one's encoded form is checked against the
// Python packer.
PendingSession session_full() {
  PendingSession s;
  s.request_id = k_id;
  s.category = RequestCategory::RemoteSign;
  s.title = "Sign commit";
  s.body = "in /src/repo";
  // The context values cover an unsigned, a negative, the uint64 maximum, a float, null, a
  // two-byte UTF-8 character and a nested object whose keys are not in sorted order.
  s.context = {
      {"karvel.ssh_caller.v1",
       JsonValue::parse(R"({"kind":"ssh","pid":4242,"argv":["ssh","host"]})")},
      {"int", 5u},
      {"neg", -1},
      {"big", std::numeric_limits<std::uint64_t>::max()},
      {"float", 1.5},
      {"null", nullptr},
      {"text", "caf\xc3\xa9"},
      {"nested", JsonValue::parse(R"({"b":1,"a":[true,false,-40000]})")},
  };
  s.challenge = k_challenge;
  s.requester_pid = 4242;
  // The largest unsigned 32-bit value.
  s.requester_uid = 4294967295u;
  s.state = SessionState::Resolved;
  s.created_at = {1767323045, 0};
  s.expires_at = {1767323400, 0};
  s.decided_at = base::UtcTime{1767323160, 0};
  s.decision = Decision::Approved;
  s.decision_source = source::PolicyAutoApprove{"rule-7"};
  // Two attempts cover both outcomes: a success with a message id and a nonzero nanosecond part,
  // and a failure with error text and no id.
  s.notify_attempts = {
      {"push", {1767323045, 250000000}, true, "msg-1", std::nullopt},
      {"relay", {1767323047, 0}, false, std::nullopt, "unreachable"},
  };
  // The commit intent includes one empty string, a list holding one 40-character string, and a
  // two-item list.
  s.intent =
      intent::GitCommit{"SHA256:abc",           "/src/repo",   "main", "Fix it", "", "dHJlZQ==",
                        {std::string(40, 'a')}, {"a.c", "b.c"}};
  s.required_key_ref = RequiredKeyRef{KeyAlgorithm::RsaPss, material::Raw{"AQID"}, "yubikey"};
  s.sign_payload = SignPayload{"AAEC", "ssh-sig", "SHA256:xyz"};
  return s;
}

// Leaves every optional field unset, with requester_pid at zero, so absent fields are read in the
// same inbox as present ones.
PendingSession session_minimal() {
  PendingSession s;
  s.request_id = k_id2;
  s.category = RequestCategory::SshSigning;
  s.challenge = "c";
  s.requester_pid = 0;
  s.requester_uid = 1000;
  s.state = SessionState::Pending;
  s.created_at = {1767323045, 0};
  s.expires_at = {1767323400, 0};
  return s;
}

// Each expected record with the decoder of its frame type; the result is compared with ==.
using Check = std::function<::testing::AssertionResult(base::ByteView)>;

// Captures the expected record by value and returns a Check that decodes and compares with ==. A
// decode error's message becomes the failure text, so a failing form says why.
template <class Record, class Decode>
Check expect(Record want, Decode decode) {
  return [want = std::move(want), decode](base::ByteView payload) -> ::testing::AssertionResult {
    auto r = decode(payload);
    if (!r) return ::testing::AssertionFailure() << r.error().message();
    if (!(*r == want)) return ::testing::AssertionFailure() << "decoded a different record";
    return ::testing::AssertionSuccess();
  };
}

// Fixes the frame type argument at 0x02, so decode_approval_reply fits the one-argument shape that
// expect calls.
auto reply = [](base::ByteView p) { return decode_approval_reply(0x02, p); };

// Keys are record names. A payload is named "record/form", and the part before the first slash
// picks its Check.
std::map<std::string, Check> python_records() {
  std::map<std::string, Check> m;
  m["ack"] = expect(Ack{k_id}, decode_ack);
  // The uint64 maximum needs the widest integer form to be read correctly.
  m["pong"] = expect(Pong{std::numeric_limits<std::uint64_t>::max()}, decode_pong);
  m["protocol_error"] =
      expect(ProtocolError{ErrorCode::UnknownRequest, "gone"}, decode_protocol_error);
  m["policy_result"] =
      expect(PolicyQueryResult{PolicyAction::Deny, "rule-7"}, decode_policy_query_result);
  // The same record type with the reason absent, checking the missing optional.
  m["policy_default"] = expect(PolicyQueryResult{PolicyAction::RequireHuman, std::nullopt},
                               decode_policy_query_result);
  m["host_info"] = expect(ApprovalHostInfo{k_host_key, "desk"}, decode_host_info);
  m["response_signed"] = expect(
      ApprovalResponse{
          k_id, Decision::Approved, k_challenge, source::Device{"phone-1"},
          ReturnedSignature{KeyAlgorithm::Ed25519,
                            material::SshFingerprint{"SHA256:abc", "AAAAC3NzaC1lZDI1NTE5"},
                            k_sig_hex}},
      reply);
  m["response_plain"] = expect(response_plain(), reply);
  // An empty challenge echo together with a Cancelled source.
  m["response_cancelled"] =
      expect(ApprovalResponse{k_id, Decision::TimedOut, "",
                              source::Cancelled{CancellationBy::Device}, std::nullopt},
             reply);
  m["response_button"] =
      expect(ApprovalResponse{k_id, Decision::Approved, k_challenge,
                              source::NotificationButton{"push", std::nullopt}, std::nullopt},
             reply);
  // Eight copies of an 8-character string make 64 hex characters.
  std::string digest;
  for (int i = 0; i < 8; ++i) digest += "e3b0c442";
  m["signed_decision"] = expect(
      SignedHarnessDecision{1, response_plain(), digest, {253402300799, 0}, k_host_key, k_sig_hex},
      decode_signed_decision);
  m["local_inbox"] = expect(LocalInbox{k_host_key, "desk", {session_full(), session_minimal()}},
                            decode_local_inbox);
  // An inbox with no sessions, so the empty session array is read as well.
  m["local_inbox_empty"] = expect(LocalInbox{k_host_key, "desk", {}}, decode_local_inbox);
  return m;
}

// The error of a decode, or Io("decoded") when it succeeded.
template <class R>
ClientError error_of(const R& r) {
  // A successful decode becomes Io("decoded"). A test that expects a Deserialize error then fails
  // with a visible mismatch instead of reading error() from a success.
  return r ? ClientError::io("decoded") : r.error();
}

class PythonPacked : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The payload map is filled once per suite and shared by all three tests, each of which looks
    // payloads up by name.
    s_payloads = karvel::testing::python_named_bytes("pack_replies.py");
  }
  static inline std::map<std::string, base::Bytes> s_payloads;
};

TEST_F(PythonPacked, EveryFormReadsTheSameRecord) {
  auto records = python_records();

  std::size_t checked = 0;
  for (const auto& [name, payload] : s_payloads) {
    // bad/ payloads are meant to fail; HostilePayloads checks them.
    if (name.starts_with("bad/")) continue;
    // With no slash, find returns npos and substr keeps the whole name.
    auto record = name.substr(0, name.find('/'));
    // This assert must come first, because records[record] on a missing key would insert an empty
    // std::function and calling it would throw.
    ASSERT_TRUE(records.contains(record)) << name;
    EXPECT_TRUE(records[record](payload)) << name;
    ++checked;
  }
  // Each record must appear in exactly five forms. With 13 records that means 65 good payloads, so
  // a missing or extra form changes the count.
  EXPECT_EQ(checked, records.size() * 5);
}

TEST_F(PythonPacked, HostilePayloads) {
  // Each expected text is the decoder's exact error string for one hostile payload.
  const std::pair<const char*, const char*> cases[] = {
      {"bad/huge_sessions", "IO error while reading marker: failed to fill whole buffer"},
      {"bad/deep_context", "depth limit exceeded"},
      {"bad/signed_extra",
       "unknown field `x`, expected one of `semantic_version`, `response`, `execution_digest`, "
       "`expires_at`, `host_key_ed25519`, `signature_hex`"},
  };
  for (const auto& [name, text] : cases) {
    ASSERT_TRUE(s_payloads.contains(name)) << name;
    const auto& payload = s_payloads[name];
    // Only bad/signed_extra is a signed decision; the other two are read as local inboxes.
    auto err = std::string(name) == "bad/signed_extra" ? error_of(decode_signed_decision(payload))
                                                       : error_of(decode_local_inbox(payload));
    EXPECT_EQ(err, ClientError::deserialize(text)) << name;
  }
}

// Every strict prefix of a valid payload is short input, whatever the form.
TEST_F(PythonPacked, TruncatedAtEveryOffset) {
  // Every length from 0 to size minus 1 of every good payload must fail as short input.
  std::size_t prefixes = 0;
  for (const auto& [name, payload] : s_payloads) {
    if (name.starts_with("bad/")) continue;
    auto record = name.substr(0, name.find('/'));
    for (std::size_t len = 0; len < payload.size(); ++len) {
      base::ByteView cut(payload.data(), len);
      // A placeholder that every branch below overwrites.
      ClientError err = ClientError::io("");
      // The "policy" prefix covers both policy records and the "response" prefix covers all four
      // responses. Everything left over is one of the two inbox records.
      if (record == "ack")
        err = error_of(decode_ack(cut));
      else if (record == "pong")
        err = error_of(decode_pong(cut));
      else if (record == "protocol_error")
        err = error_of(decode_protocol_error(cut));
      else if (record.starts_with("policy"))
        err = error_of(decode_policy_query_result(cut));
      else if (record == "host_info")
        err = error_of(decode_host_info(cut));
      else if (record.starts_with("response"))
        err = error_of(decode_approval_reply(0x02, cut));
      else if (record == "signed_decision")
        err = error_of(decode_signed_decision(cut));
      else
        err = error_of(decode_local_inbox(cut));
      ASSERT_EQ(err.kind(), ClientError::Kind::Deserialize) << name << " cut at " << len;
      // The detail must begin with the reader's short-input text, so a cut payload is never
      // reported as some other parse error.
      ASSERT_TRUE(err.detail().starts_with("IO error while reading "))
          << name << " cut at " << len << ": " << err.detail();
      ++prefixes;
    }
  }
  // This counts prefixes across all good payloads, so it equals the sum of their sizes. The bound
  // shows the loops actually ran over a large set.
  EXPECT_GT(prefixes, 10000u);
}

// ---------------------------------------------------------------------------------------
// Write with the library's writer, read back.

template <class Record, class Encode, class Decode>
void round_trip(const Record& record, Encode encode, Decode decode, const char* what) {
  // The ASSERTs return only from this helper. The calling test carries on with its next record,
  // while the failure is still recorded.
  auto bytes = encode(record);
  ASSERT_TRUE(bytes) << what << ": " << bytes.error().message();
  auto back = decode(*bytes);
  ASSERT_TRUE(back) << what << ": " << back.error().message();
  EXPECT_TRUE(*back == record) << what;
}

TEST(ReplyRoundTrip, EveryReplyRecord) {
  round_trip(Ack{k_id}, encode_ack, decode_ack, "ack");
  // The nonces cover 0, both sides of MessagePack's one-byte positive-integer limit (127 and 128),
  // 65536 and the uint64 maximum.
  for (std::uint64_t nonce : {0ull, 127ull, 128ull, 65536ull, ~0ull}) {
    SCOPED_TRACE(::testing::Message() << "nonce " << nonce);
    round_trip(Pong{nonce}, encode_pong, decode_pong, "pong");
  }
  // Casts the values 0 through 5 to ErrorCode and round-trips each one.
  for (int code = 0; code < 6; ++code) {
    SCOPED_TRACE(::testing::Message() << "error code " << code);
    round_trip(ProtocolError{ErrorCode(code), "m"}, encode_protocol_error, decode_protocol_error,
               "protocol error");
  }
  // Round-trips each action value 0 to 2 both without and with a reason.
  for (int action = 0; action < 3; ++action) {
    SCOPED_TRACE(::testing::Message() << "action " << action);
    round_trip(PolicyQueryResult{PolicyAction(action), std::nullopt}, encode_policy_query_result,
               decode_policy_query_result, "policy");
    round_trip(PolicyQueryResult{PolicyAction(action), "r"}, encode_policy_query_result,
               decode_policy_query_result, "policy");
  }
  round_trip(ApprovalHostInfo{k_host_key, "desk"}, encode_host_info, decode_host_info, "host");

  // Covers a button with and without a token, an empty device id and three Cancelled variants
  // alongside the other sources.
  const DecisionSource sources[] = {source::NotificationButton{"push", "token"},
                                    source::NotificationButton{"push", {}},
                                    source::PolicyAutoApprove{"a"},
                                    source::PolicyAutoDeny{"d"},
                                    source::CliOverride{},
                                    source::Timeout{},
                                    source::NotifyFailed{},
                                    source::Device{""},
                                    source::Cancelled{CancellationBy::Client},
                                    source::Cancelled{CancellationBy::Admin},
                                    source::NoSuchKey{}};
  const KeyPublicMaterial materials[] = {material::SshFingerprint{"f", "b"},
                                         material::EvmAddress{"0x1"}, material::X509SpkiSha256{"d"},
                                         material::Raw{""}};
  auto reply_decoder = [](base::ByteView p) { return decode_approval_reply(0x02, p); };
  // Every source is paired with decision values 0 to 2.
  for (const auto& src : sources) {
    for (int d = 0; d < 3; ++d) {
      SCOPED_TRACE(::testing::Message() << "decision " << d);
      ApprovalResponse r{k_id, Decision(d), k_challenge, src, std::nullopt};
      round_trip(r, encode_approval_response, reply_decoder, "response");
    }
  }
  // Every key material is paired with algorithm values 0 to 4. The signed decision wraps that
  // signed response and uses 999999999 nanoseconds, so the largest fraction must come back
  // unchanged.
  for (const auto& mat : materials) {
    for (int alg = 0; alg < 5; ++alg) {
      SCOPED_TRACE(::testing::Message() << "algorithm " << alg);
      ApprovalResponse r{k_id, Decision::Approved, "c", source::Device{"p"},
                         ReturnedSignature{KeyAlgorithm(alg), mat, k_sig_hex}};
      round_trip(r, encode_approval_response, reply_decoder, "signed response");
      SignedHarnessDecision sd{1, r, "digest", {253402300799, 999999999}, k_host_key, "s"};
      round_trip(sd, encode_signed_decision, decode_signed_decision, "signed decision");
    }
  }
}

// Appends one minimal session per intent to the two sample sessions. The intents cover absent and
// present optional fields, JSON null, a float and an empty JsonValue.
TEST(ReplyRoundTrip, LocalInboxWithEveryIntent) {
  const SignatureIntent intents[] = {
      intent::GitCommit{"f", "/r", std::nullopt, "s", "b", "p", {}, {"x"}},
      intent::GitTag{"f", "/r", "v1", "msg", "abc"},
      intent::SshAuth{"f", "host", "git", "me"},
      intent::EthTransaction{
          "0xa", std::nullopt, "1", "0x", 1, "21000", "5", std::nullopt, ~0ull,
          DecodedCall{"0xabcd", std::nullopt, JsonValue::parse(R"({"to":"x","n":[1,-2]})")}},
      intent::EthTransaction{"0xa", "0xb", "1", "0x", 0, "1", std::nullopt, "2", 0, std::nullopt},
      intent::EthPersonalSign{"0xa", "hi", "6869",
                              SiweFields{"ex.com",
                                         "0xa",
                                         std::nullopt,
                                         "https://ex.com",
                                         "1",
                                         1,
                                         "n",
                                         "2026-01-01T00:00:00Z",
                                         "x",
                                         std::nullopt,
                                         "r",
                                         {"a", "b"}}},
      intent::EthPersonalSign{"0xa", std::nullopt, "68", std::nullopt},
      intent::EthTypedData{"0xa", JsonValue::parse(R"({"types":{},"n":null,"f":2.5})")},
      intent::Sudo{"me", "root", "ls", "host"},
      intent::AgentTool{"claude", "Bash", JsonValue::parse(R"({"command":"ls"})"), "/"},
      intent::AgentTool{"claude", "Bash", JsonValue(), "/"},
      intent::Generic{"t", "b"},
  };
  LocalInbox inbox{k_host_key, "desk", {session_full(), session_minimal()}};
  for (const auto& i : intents) {
    PendingSession s = session_minimal();
    s.intent = i;
    // The third field of the key reference is left empty for every appended session.
    s.required_key_ref = RequiredKeyRef{KeyAlgorithm::Ed25519, material::EvmAddress{"0x"}, {}};
    inbox.sessions.push_back(s);
  }
  round_trip(inbox, encode_local_inbox, decode_local_inbox, "inbox");
  // A default-constructed inbox must round-trip too.
  round_trip(LocalInbox{}, encode_local_inbox, decode_local_inbox, "empty inbox");
}

}  // namespace
}  // namespace karvel::protocol
