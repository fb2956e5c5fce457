/*
 * Pins the exact JSON and text forms that protocol records are written in, and checks how key
 * material is read back from JSON. The writer tests compare whole compact or indented output
 * strings. Any change to member order, null handling, escaping, or number or time formatting
 * therefore fails them. The reader tests pass JSON text to read_key_public_material_json and check
 * either the decoded variant or the full error message with its line and column. The fixtures
 * test_uuid and first_session supply shared values, and keys_of exposes member order.
 */
#include "protocol/json_forms.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/json_write.hpp"

namespace karvel::protocol {
namespace {

using base::JsonValue;

// Dereferences the parse result without a check, so the literal must stay a valid UUID; its text
// reappears verbatim as request_id in the expected outputs below.
Uuid test_uuid() {
  return *Uuid::parse("0190c3a1-7b2c-7def-8123-456789abcdef");
}

// Collects member names in the object's iteration order, so comparing the result with a vector
// checks both that no extra members exist and that members come in write order.
std::vector<std::string> keys_of(const JsonValue& object) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : object.items()) keys.push_back(k);
  return keys;
}

TEST(JsonForms, ApprovalResponseValueHasExactlyItsMembers) {
  // With signature left empty, that member is left out entirely, whereas the empty device_token
  // inside the source is written as null; the two absent-value rules differ by field.
  ApprovalResponse response{test_uuid(), Decision::Approved, "ch",
                            source::NotificationButton{"apns", std::nullopt}, std::nullopt};
  JsonValue v = to_json_value(response);
  EXPECT_EQ(
      base::write_json_compact(v),
      R"({"request_id":"0190c3a1-7b2c-7def-8123-456789abcdef","decision":"Approved",)"
      R"("challenge_echo":"ch","source":{"NotificationButton":{"backend":"apns","device_token":null}}})");

  // Switching to a unit source and adding a signature shows three things: signature is appended
  // after source, a unit variant is written as a bare string, and key material is tagged
  // internally by "kind".
  response.decision = Decision::TimedOut;
  response.source = source::Timeout{};
  response.signature =
      ReturnedSignature{KeyAlgorithm::Secp256k1, material::EvmAddress{"0xab"}, "beef"};
  v = to_json_value(response);
  EXPECT_EQ(keys_of(v), (std::vector<std::string>{"request_id", "decision", "challenge_echo",
                                                  "source", "signature"}));
  EXPECT_EQ(v["decision"], "TimedOut");
  EXPECT_EQ(v["source"], "Timeout");
  EXPECT_EQ(
      base::write_json_compact(v["signature"]),
      R"({"algorithm":"Secp256k1","public_material":{"kind":"EvmAddress","address_hex":"0xab"},"sig_hex":"beef"})");
}

TEST(JsonForms, DecisionSourceValueAndTextForm) {
  struct Case {
    const char* name;
    DecisionSource source;
    const char* json;
    const char* text;
  };
  // Variants without data become a bare string in JSON and just the name in text. Variants with
  // data become a one-member object in JSON and "Name { field: value }" in text, with strings
  // quoted and optional values shown as Some(...) or None.
  const Case cases[] = {
      {"cli override", source::CliOverride{}, R"("CliOverride")", "CliOverride"},
      {"no such key", source::NoSuchKey{}, R"("NoSuchKey")", "NoSuchKey"},
      {"notify failed", source::NotifyFailed{}, R"("NotifyFailed")", "NotifyFailed"},
      {"cancelled", source::Cancelled{CancellationBy::ClientDisconnect},
       R"({"Cancelled":{"by":"ClientDisconnect"}})", "Cancelled { by: ClientDisconnect }"},
      {"device", source::Device{"dev-1"}, R"({"Device":{"device_id":"dev-1"}})",
       "Device { device_id: \"dev-1\" }"},
      {"policy auto-approve", source::PolicyAutoApprove{"r1"},
       R"({"PolicyAutoApprove":{"rule_id":"r1"}})", "PolicyAutoApprove { rule_id: \"r1\" }"},
      {"policy auto-deny", source::PolicyAutoDeny{"r2"}, R"({"PolicyAutoDeny":{"rule_id":"r2"}})",
       "PolicyAutoDeny { rule_id: \"r2\" }"},
      {"notification button with escaped token",
       source::NotificationButton{"apns", "t\"\\\t\n\x1b\xc3\xa9"},
       R"({"NotificationButton":{"backend":"apns","device_token":"t\"\\\t\n\u001bé"}})",
       "NotificationButton { backend: \"apns\", device_token: "
       "Some(\"t\\\"\\\\\\t\\n\\u{1b}\xc3\xa9\") }"},
      {"notification button without token", source::NotificationButton{"fcm", std::nullopt},
       R"({"NotificationButton":{"backend":"fcm","device_token":null}})",
       "NotificationButton { backend: \"fcm\", device_token: None }"},
  };
  for (const auto& c : cases) {
    // Labels any failure with the case name, since every case otherwise reports the same assertion
    // lines.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base::write_json_compact(to_json_value(c.source)), c.json);
    EXPECT_EQ(format_decision_source(c.source), c.text);
  }
}

// Builds a resolved session whose title mixes a tab, a quote, a non-ASCII letter and a control
// byte, to exercise escaping in the indented writer; every optional field it leaves unset is
// written as null below.
PendingSession first_session() {
  PendingSession s;
  s.request_id = test_uuid();
  s.category = RequestCategory::SshAuth;
  s.title = "T\t\"\xc3\xa9\x01";
  s.body = "b";
  s.challenge = "c";
  s.requester_pid = 42;
  s.requester_uid = 1000;
  s.state = SessionState::Resolved;
  // Times are seconds plus nanoseconds, and the fraction is written in groups of three digits:
  // 500'000'000 ns gives ".500", 1'000 ns gives ".000001", and the 0 ns of decided_at drops the
  // fraction entirely.
  s.created_at = {1700000000, 500'000'000};
  s.expires_at = {1700000060, 1'000};
  s.decided_at = UtcTime{1700000010, 0};
  s.decision_source = source::Device{"dev-1"};
  s.required_key_ref = RequiredKeyRef{KeyAlgorithm::Ed25519, material::Raw{"AQID"}, std::nullopt};
  return s;
}

TEST(JsonForms, LocalInboxIndentedText) {
  // With no sessions, the indented writer prints the empty array as "[]" on one line, indents by
  // two spaces, and ends at the closing brace with no trailing newline.
  LocalInbox inbox{"ab12", "desk", {}};
  EXPECT_EQ(
      write_local_inbox_json(inbox),
      "{\n  \"host_key_ed25519\": \"ab12\",\n  \"host_petname\": \"desk\",\n  \"sessions\": []\n}");

  // second differs from first_session in its optional fields. The set ones (decision, intent,
  // sign_payload, a notify attempt) appear with their contents, while the reset ones (decided_at,
  // required_key_ref) become null rather than vanishing.
  PendingSession second = first_session();
  // The context array holds an unsigned value, a double and a signed value, written as 1, 2.5 and
  // -3, so each numeric kind keeps its own form.
  second.context["k"] =
      JsonValue::object({{"a", JsonValue::array({std::uint64_t{1}, 2.5, std::int64_t{-3}})}});
  second.decision = Decision::Approved;
  second.decided_at.reset();
  second.decision_source = source::CliOverride{};
  second.notify_attempts.push_back({"apns", {1700000001, 0}, false, std::nullopt, "boom"});
  second.intent = intent::Generic{"g", "h"};
  second.required_key_ref.reset();
  second.sign_payload = SignPayload{"d", "raw", "x"};
  // Both sessions share one request_id; the writer writes them in the order given and neither
  // merges nor rejects the duplicate.
  inbox.sessions = {first_session(), second};

  EXPECT_EQ(write_local_inbox_json(inbox), R"({
  "host_key_ed25519": "ab12",
  "host_petname": "desk",
  "sessions": [
    {
      "request_id": "0190c3a1-7b2c-7def-8123-456789abcdef",
      "category": "SshAuth",
      "title": "T\t\"é\u0001",
      "body": "b",
      "context": {},
      "challenge": "c",
      "requester_pid": 42,
      "requester_uid": 1000,
      "state": "Resolved",
      "created_at": "2023-11-14T22:13:20.500Z",
      "expires_at": "2023-11-14T22:14:20.000001Z",
      "decided_at": "2023-11-14T22:13:30Z",
      "decision": null,
      "decision_source": {
        "Device": {
          "device_id": "dev-1"
        }
      },
      "notify_attempts": [],
      "intent": null,
      "required_key_ref": {
        "algorithm": "Ed25519",
        "public_material": {
          "kind": "Raw",
          "bytes_b64": "AQID"
        },
        "hint": null
      },
      "sign_payload": null
    },
    {
      "request_id": "0190c3a1-7b2c-7def-8123-456789abcdef",
      "category": "SshAuth",
      "title": "T\t\"é\u0001",
      "body": "b",
      "context": {
        "k": {
          "a": [
            1,
            2.5,
            -3
          ]
        }
      },
      "challenge": "c",
      "requester_pid": 42,
      "requester_uid": 1000,
      "state": "Resolved",
      "created_at": "2023-11-14T22:13:20.500Z",
      "expires_at": "2023-11-14T22:14:20.000001Z",
      "decided_at": null,
      "decision": "Approved",
      "decision_source": "CliOverride",
      "notify_attempts": [
        {
          "backend": "apns",
          "attempted_at": "2023-11-14T22:13:21Z",
          "success": false,
          "message_id": null,
          "error": "boom"
        }
      ],
      "intent": {
        "kind": "Generic",
        "title": "g",
        "body": "h"
      },
      "required_key_ref": null,
      "sign_payload": {
        "data": "d",
        "payload_type": "raw",
        "display_hash": "x"
      }
    }
  ]
})");
}

TEST(JsonForms, IntentsWriteEveryFieldWithNullsForAbsentOnes) {
  // Amount-like fields such as value_wei and gas are strings, while chain_id and nonce are
  // integers; the nonce 18446744073709551615, the largest 64-bit unsigned value, must come out
  // digit for digit rather than through a double.
  intent::EthTransaction tx{
      "0xf", std::nullopt,          "1",         "0x", 1, "21000", std::nullopt,
      "2",   18446744073709551615u, std::nullopt};
  EXPECT_EQ(
      base::write_json_compact(to_json_value(SignatureIntent{tx})),
      R"({"kind":"EthTransaction","from":"0xf","to":null,"value_wei":"1","data_hex":"0x","chain_id":1,)"
      R"("gas":"21000","max_fee_per_gas":null,"max_priority_fee":"2","nonce":18446744073709551615,"decoded":null})");

  // The nested SIWE fields are written as an object inside the intent, and resources as an array
  // of strings, with absent optionals inside it also written as null.
  intent::EthPersonalSign sign{"0xa", std::nullopt, "00",
                               SiweFields{"d",
                                          "0xa",
                                          std::nullopt,
                                          "u",
                                          "1",
                                          5,
                                          "n",
                                          "i",
                                          std::nullopt,
                                          std::nullopt,
                                          std::nullopt,
                                          {"r1", "r2"}}};
  EXPECT_EQ(
      base::write_json_compact(to_json_value(SignatureIntent{sign})),
      R"({"kind":"EthPersonalSign","address":"0xa","message_utf8":null,"message_hex":"00","siwe":)"
      R"({"domain":"d","address":"0xa","statement":null,"uri":"u","version":"1","chain_id":5,"nonce":"n",)"
      R"("issued_at":"i","expiration_time":null,"not_before":null,"request_id":null,"resources":["r1","r2"]}})");

  // The empty commit_body is written as "" and the empty parents list as [], so emptiness is not
  // turned into null; only the absent branch is.
  intent::GitCommit commit{"SHA256:x", "/r", std::nullopt, "s", "", "cHJl", {}, {"a.txt"}};
  EXPECT_EQ(
      base::write_json_compact(to_json_value(SignatureIntent{commit})),
      R"({"kind":"GitCommit","key_fingerprint":"SHA256:x","repo_path":"/r","branch":null,"commit_summary":"s",)"
      R"("commit_body":"","commit_hash_preimage_b64":"cHJl","parents":[],"changed_files":["a.txt"]})");

  // args_json holds an already-built JSON value and is embedded as that value, not as a quoted
  // string.
  DecodedCall call{"0xa9059cbb", "transfer", JsonValue::array({"x"})};
  EXPECT_EQ(base::write_json_compact(to_json_value(call)),
            R"({"selector_hex":"0xa9059cbb","function_name":"transfer","args_json":["x"]})");
}

TEST(JsonForms, HostInfoAndHarnessApprovalTexts) {
  // Host info uses the same layout as the inbox: two-space indentation and no trailing newline.
  EXPECT_EQ(write_host_info_json({"00ff", "laptop"}),
            "{\n  \"key_ed25519\": \"00ff\",\n  \"petname\": \"laptop\"\n}");

  // semantic_version is never assigned here yet is written first as 1, and tool_use_id, also never
  // assigned, is written as null.
  HarnessApproval a;
  a.scope = "one_tool_call";
  a.host_key_ed25519 = "ab";
  a.host_petname = "desk";
  a.harness = "claude";
  a.session_id = "s1";
  // An origin of nullptr is written as null, route and urgency are written by their lowercase
  // enumerator names, and the empty agent_reason stays an empty string.
  a.origin = nullptr;
  a.cwd = "/w";
  a.tool_name = "Bash";
  a.tool_input = JsonValue::object({{"command", "ls"}});
  a.route = Route::phone;
  a.urgency = Urgency::queued;
  a.agent_reason = "";
  a.independent_analysis = Analysis{"p", "t"};
  EXPECT_EQ(write_harness_approval_json(a), R"({
  "semantic_version": 1,
  "scope": "one_tool_call",
  "host_key_ed25519": "ab",
  "host_petname": "desk",
  "harness": "claude",
  "session_id": "s1",
  "origin": null,
  "tool_use_id": null,
  "cwd": "/w",
  "tool_name": "Bash",
  "tool_input": {
    "command": "ls"
  },
  "route": "phone",
  "urgency": "queued",
  "agent_reason": "",
  "independent_analysis": {
    "producer": "p",
    "text": "t"
  }
})");
}

TEST(JsonForms, ReadsKeyMaterialInEveryShape) {
  struct Case {
    const char* text;
    KeyPublicMaterial expected;
  };
  const Case cases[] = {
      {R"({"digest_hex": "ab", "kind": "X509SpkiSha256"})", material::X509SpkiSha256{"ab"}},
      {R"(["EvmAddress", "ab"])", material::EvmAddress{"ab"}},
      {R"({"kind": "Raw", "bytes_b64": "AQID", "note": 5})", material::Raw{"AQID"}},
      {R"({"kind": "Raw", "bytes_b64": "AQID"})"
       "\n",
       material::Raw{"AQID"}},
      {R"( {"fingerprint":"SHA256:a","kind":"SshFingerprint","x":[{"y":null}],"pubkey_blob_b64":"AAAA"})",
       material::SshFingerprint{"SHA256:a", "AAAA"}},
      {R"({"\u006bind": "Raw", "bytes_b64": "A\u0042"})", material::Raw{"AB"}},
      {R"(["SshFingerprint", "f", "b"])", material::SshFingerprint{"f", "b"}},
  };
  for (const auto& c : cases) {
    auto r = read_key_public_material_json(c.text);
    // ASSERT ends the test at the first failing text, so *r is never read from an error.
    ASSERT_TRUE(r) << c.text << ": " << r.error().to_string();
    EXPECT_EQ(*r, c.expected) << c.text;
  }
  // What the writers produce reads back.
  KeyPublicMaterial m = material::SshFingerprint{"SHA256:q", "AAAAC3"};
  // The indented writer's output, read back, must give the value that was written.
  EXPECT_EQ(read_key_public_material_json(base::write_json_indented(to_json_value(m))).value(), m);
}

// Columns are 1-based and mark the last character consumed. A bad tag is reported at the tag
// itself: in {"kind": 1, ...} the 1 is column 10. Field type, missing-field and duplicate-field
// errors wait for the closing brace, because the tag may come last; {"kind": "Raw", "bytes_b64":
// 5} reports column 31. A duplicate "kind" is reported at the second key, so a space before its
// colon moves the column from 20 to 21.
TEST(JsonForms, KeyMaterialErrorsWithPosition) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Floats in messages have no exponent, and integral ones end in ".0". Array lengths count only
  // the fields after the tag, so ["Raw", "A", "B"] has length 2 against an expected 1. Empty input
  // reports column 0.
  const Case cases[] = {
      {R"({"kind": 1, "address_hex": "ab"})",
       "invalid type: integer `1`, expected variant identifier at line 1 column 10"},
      {R"({"kind": null})", "invalid type: null, expected variant identifier at line 1 column 13"},
      {R"({"kind": ["Raw"]})",
       "invalid type: sequence, expected variant identifier at line 1 column 9"},
      {R"([1])", "invalid type: integer `1`, expected variant identifier at line 1 column 2"},
      {R"({"kind": "Rsa"})",
       "unknown variant `Rsa`, expected one of `SshFingerprint`, `EvmAddress`, `X509SpkiSha256`, "
       "`Raw` at line 1 "
       "column 14"},
      {R"({"kind": "Raw", "bytes_b64": 5})",
       "invalid type: integer `5`, expected a string at line 1 column 31"},
      {R"({"kind": "Raw", "bytes_b64": null})",
       "invalid type: null, expected a string at line 1 column 34"},
      {R"({"kind": "Raw", "bytes_b64": "A"} {})", "trailing characters at line 1 column 35"},
      {R"({})", "missing field `kind` at line 1 column 2"},
      {R"([ ])", "missing field `kind` at line 1 column 3"},
      {R"({"a": 1})", "missing field `kind` at line 1 column 8"},
      {R"({"kind":"Raw","kind":"Raw"})", "duplicate field `kind` at line 1 column 20"},
      {R"({"kind":"Raw","kind" :"Raw"})", "duplicate field `kind` at line 1 column 21"},
      {R"("Raw")",
       "invalid type: string \"Raw\", expected internally tagged enum KeyPublicMaterial at line 1 "
       "column 5"},
      {R"(2.5)",
       "invalid type: floating point `2.5`, expected internally tagged enum KeyPublicMaterial at "
       "line 1 column 3"},
      // Floats are described in the plain form the MessagePack reader uses, never with
      // an exponent.
      {R"(1e20)",
       "invalid type: floating point `100000000000000000000.0`, expected internally tagged "
       "enum KeyPublicMaterial at line 1 column 4"},
      {R"({"kind": "Raw", "bytes_b64": 1.5e-7})",
       "invalid type: floating point `0.00000015`, expected a string at line 1 column 36"},
      {R"(["SshFingerprint", "A"])",
       "invalid length 1, expected struct variant KeyPublicMaterial::SshFingerprint with 2 "
       "elements at line 1 column 23"},
      {R"(["Raw", "A", "B"])",
       "invalid length 2, expected 1 element in sequence at line 1 column 17"},
      {R"({"kind": "SshFingerprint", "fingerprint": "A"})",
       "missing field `pubkey_blob_b64` at line 1 column 46"},
      {R"({"kind":"Raw","bytes_b64":"A","bytes_b64":"B"})",
       "duplicate field `bytes_b64` at line 1 column 46"},
      {R"({"kind": "Raw", "bytes_b64": "A",})", "trailing comma at line 1 column 34"},
      {"{\n  \"kind\": \"Raw\",\n  \"bytes_b64\": 7\n}",
       "invalid type: integer `7`, expected a string at line 4 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  // ASSERT_FALSE ends the test before r.error() could be called on a success.
  for (const auto& c : cases) {
    auto r = read_key_public_material_json(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().to_string(), c.error) << c.text;
  }
}

// The nesting limit applies even inside a member that the reader otherwise ignores.
TEST(JsonForms, KeyMaterialNestingLimitCountsTheOuterObject) {
  // The object is level 1, so an ignored member may hold 126 more levels but not 127.
  auto text = [](int levels) {
    // text(n) nests n empty arrays inside member x, so text(126) reaches 127 levels counting the
    // object and text(127) reaches 128.
    return R"({"kind":"Raw","bytes_b64":"A","x":)" + std::string(levels, '[') +
           std::string(levels, ']') + "}";
  };
  EXPECT_TRUE(read_key_public_material_json(text(126)));
  // Only the message is compared here; the position is not checked.
  EXPECT_EQ(read_key_public_material_json(text(127)).error().message, "recursion limit exceeded");
}

}  // namespace
}  // namespace karvel::protocol
