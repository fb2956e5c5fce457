// Reading the daemon's reply records: both record forms, keys by name or position, skipped
// and refused keys, optional fields, and the exact error texts.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "protocol/decode.hpp"
#include "reply_bytes.hpp"

namespace karvel::protocol {
namespace {

using reply_test::Mp;
using reply_test::test_uuid;

// The four required ApprovalResponse entries, keyed by name.
void response_fields(Mp& m) {
  // Writes four key/value pairs but no map header, so the caller's map count must include them;
  // the decision is given by name.
  m.str("request_id").uuid().str("decision").str("Approved");
  m.str("challenge_echo").str("ch").str("source").str("CliOverride");
}

// Decodes to plain_response(): the signature key is absent, so the signature stays empty.
Mp response_map() {
  return Mp().map(4).with(response_fields);
}

// A valid SignedHarnessDecision entry by name, without the key of `skip`.
void decision_fields(Mp& m, int skip = -1) {
  // Each skip index matches the field's position, 0 to 5, which is also its numeric key; a caller
  // passing skip must declare one entry fewer in its map header.
  if (skip != 0) m.str("semantic_version").u(1);
  if (skip != 1) m.str("response").append(response_map());
  if (skip != 2) m.str("execution_digest").str("digest");
  if (skip != 3) m.str("expires_at").str("2026-01-02T03:04:05Z");
  if (skip != 4) m.str("host_key_ed25519").str("key");
  if (skip != 5) m.str("signature_hex").str("sig");
}

// The value that response_map() and the other plain response payloads decode to; the trailing {}
// is the empty signature.
ApprovalResponse plain_response() {
  return ApprovalResponse{test_uuid(), Decision::Approved, "ch", source::CliOverride{}, {}};
}

using Decoder = std::function<std::optional<ClientError>(base::ByteView)>;

// Turns any decode function into the common Decoder type, giving nullopt when the result holds a
// value and its error otherwise, so one table can hold decoders whose result types differ.
template <class Fn>
Decoder errors_of(Fn fn) {
  return [fn](base::ByteView payload) -> std::optional<ClientError> {
    auto r = fn(payload);
    if (r) return std::nullopt;
    return r.error();
  };
}

// 0x02 is the frame type under which decode_approval_reply reads an ApprovalResponse; other types
// are covered by ApprovalReplyByFrameType.
const Decoder k_response =
    errors_of([](base::ByteView p) { return decode_approval_reply(0x02, p); });
const Decoder k_signed = errors_of([](base::ByteView p) { return decode_signed_decision(p); });
const Decoder k_ack = errors_of([](base::ByteView p) { return decode_ack(p); });
const Decoder k_pong = errors_of([](base::ByteView p) { return decode_pong(p); });
const Decoder k_error = errors_of([](base::ByteView p) { return decode_protocol_error(p); });
const Decoder k_policy = errors_of([](base::ByteView p) { return decode_policy_query_result(p); });
const Decoder k_host = errors_of([](base::ByteView p) { return decode_host_info(p); });

// One failing payload, the decoder to run it through and the exact detail text expected; decode
// points at one of the namespace-level decoders above, which outlive every test.
struct ErrorCase {
  const char* name;
  const Decoder* decode;
  Mp payload;
  std::string text;
};

// Every case must fail with a Deserialize error whose detail matches the expected text exactly.
TEST(ReadReplies, ErrorTexts) {
  // The field names in the order that unknown-field errors of SignedHarnessDecision list them,
  // which is also the order decision_fields writes them.
  const std::string unknown_list =
      "expected one of `semantic_version`, `response`, `execution_digest`, `expires_at`, "
      "`host_key_ed25519`, `signature_hex`";
  // Rules shown below: key 1 counts as the same field as "decision" for duplicate checks; a
  // duplicate is refused even when the first value was nil; a too-short array reports "invalid
  // length" and a too-long one "array had incorrect length"; an unknown key with a malformed value
  // still fails; a byte-string key that is not UTF-8 is shown with a replacement character, while
  // a text key that is not UTF-8 is refused.
  const ErrorCase cases[] = {
      // Shapes of the whole record.
      {"empty payload", &k_response, Mp(),
       "IO error while reading marker: failed to fill whole buffer"},
      {"nil ack", &k_ack, Mp().nil(), "invalid type: unit value, expected struct Ack"},
      {"text response", &k_response, Mp().str("a\n"),
       "invalid type: string \"a\\n\", expected struct ApprovalResponse"},
      {"bad utf-8 text", &k_host, Mp().raw({0xa2, 'a', 0xff}),
       "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 1"},
      {"reserved marker", &k_policy, Mp().raw({0xc1}), "wrong msgpack marker Reserved"},
      {"extension", &k_error, Mp().raw({0xd4, 1, 0}),
       "invalid type: newtype struct, expected struct ProtocolError"},
      {"map cut short", &k_response, Mp().map(4).str("request_id").uuid(),
       "IO error while reading marker: failed to fill whole buffer"},

      // Map form: missing, duplicated and badly keyed fields.
      {"empty map response", &k_response, Mp().map(0), "missing field `request_id`"},
      {"empty map ack", &k_ack, Mp().map(0), "missing field `request_id`"},
      {"empty map pong", &k_pong, Mp().map(0), "missing field `nonce`"},
      {"empty map error", &k_error, Mp().map(0), "missing field `error_code`"},
      {"empty map policy", &k_policy, Mp().map(0), "missing field `action`"},
      {"empty map host", &k_host, Mp().map(0), "missing field `key_ed25519`"},
      {"empty map signed", &k_signed, Mp().map(0), "missing field `semantic_version`"},
      {"source missing", &k_response,
       Mp().map(3).str("request_id").uuid().str("decision").u(0).str("challenge_echo").str("c"),
       "missing field `source`"},
      {"signature twice, first nil", &k_response,
       Mp().map(6).with(response_fields).str("signature").nil().str("signature").nil(),
       "duplicate field `signature`"},
      {"decision twice by name and position", &k_response,
       Mp().map(5).with(response_fields).u(1).str("Denied"), "duplicate field `decision`"},
      {"matched_rule_id twice", &k_policy,
       Mp().map(3).str("action").u(0).str("matched_rule_id").nil().bin("matched_rule_id").str("r"),
       "duplicate field `matched_rule_id`"},
      {"nil key", &k_ack, Mp().map(1).nil().uuid(),
       "invalid type: unit value, expected field identifier"},
      {"negative key", &k_ack, Mp().map(1).neg_fix(-1).uuid(),
       "invalid type: integer `-1`, expected field identifier"},
      {"host_ prefixed host info", &k_host,
       Mp().map(2).str("host_key_ed25519").str("k").str("host_petname").str("p"),
       "missing field `key_ed25519`"},
      {"unknown key with reserved value", &k_ack,
       Mp().map(2).str("x").raw({0xc1}).str("request_id").uuid(), "wrong msgpack marker Reserved"},

      // Array form.
      {"response of 3", &k_response, Mp().arr(3).uuid().u(0).str("c"),
       "invalid length 3, expected struct ApprovalResponse with 5 elements"},
      {"response of 6", &k_response, Mp().arr(6).uuid().u(0).str("c").u(3).nil().raw({0xc1}),
       "array had incorrect length, expected 5"},
      {"ack of 0", &k_ack, Mp().arr(0), "invalid length 0, expected struct Ack with 1 element"},
      {"ack of 2", &k_ack, Mp().arr(2).uuid().uuid(), "array had incorrect length, expected 1"},
      {"policy of 1", &k_policy, Mp().arr(1).u(0),
       "invalid length 1, expected struct PolicyQueryResult with 2 elements"},
      {"host of 3", &k_host, Mp().arr(3).str("k").str("p").str("x"),
       "array had incorrect length, expected 2"},
      {"error of 1", &k_error, Mp().arr(1).u(0),
       "invalid length 1, expected struct ProtocolError with 2 elements"},
      {"signed of 5", &k_signed,
       Mp().arr(5).u(1).append(response_map()).str("d").str("2026-01-02T03:04:05Z").str("k"),
       "invalid length 5, expected struct SignedHarnessDecision with 6 elements"},
      {"signed of 7", &k_signed,
       Mp().arr(7)
           .u(1)
           .append(response_map())
           .str("d")
           .str("2026-01-02T03:04:05Z")
           .str("k")
           .str("s")
           .nil(),
       "array had incorrect length, expected 6"},
      {"signature of 2", &k_response,
       Mp().arr(5)
           .uuid()
           .u(0)
           .str("c")
           .u(3)
           .arr(2)
           .u(0)
           .map(2)
           .str("kind")
           .str("Raw")
           .str("bytes_b64")
           .str("AQID"),
       "invalid length 2, expected struct ReturnedSignature with 3 elements"},
      {"signature of 4", &k_response,
       Mp().arr(5).uuid().u(0).str("c").u(3).arr(4).u(0).arr(2).u(3).str("AQID").str("ab").nil(),
       "array had incorrect length, expected 3"},
      {"empty signature map", &k_response,
       Mp().map(5).with(response_fields).str("signature").map(0), "missing field `algorithm`"},
      {"signature as text", &k_response,
       Mp().map(5).with(response_fields).str("signature").str("ab"),
       "invalid type: string \"ab\", expected struct ReturnedSignature"},

      // Byte strings in a record's place are read as sequences of integers.
      {"empty bin response", &k_response, Mp().bin(""),
       "invalid length 0, expected struct ApprovalResponse with 5 elements"},
      {"bin response", &k_response, Mp().bin("\x07"),
       "invalid type: integer `7`, expected a formatted UUID string"},
      {"empty bin pong", &k_pong, Mp().bin(""),
       "invalid length 0, expected struct Pong with 1 element"},
      {"bin host", &k_host, Mp().bin("a"), "invalid type: integer `97`, expected a string"},
      {"bin policy", &k_policy, Mp().bin("\x01"),
       "invalid type: integer `1`, expected enum PolicyAction"},
      {"one-byte bin signed", &k_signed, Mp().bin("\x01"),
       "invalid length 1, expected struct SignedHarnessDecision with 6 elements"},
      {"two-byte bin signed", &k_signed, Mp().bin("\x01\x02"),
       "invalid type: integer `2`, expected struct ApprovalResponse"},

      // Field values.
      {"ack id of 15 bytes", &k_ack, Mp().arr(1).bin("0123456789abcde"),
       "UUID parsing failed: invalid length: expected 16 bytes, found 15"},
      {"ack id as text", &k_ack, Mp().arr(1).str("01890a5d-ac96-774b-bcce-b302099a8057"),
       "invalid type: string \"01890a5d-ac96-774b-bcce-b302099a8057\", expected a 16 byte array"},
      {"negative nonce", &k_pong, Mp().arr(1).neg_fix(-1),
       "invalid value: integer `-1`, expected u64"},
      {"text nonce", &k_pong, Mp().arr(1).str("5"), "wrong msgpack marker FixStr(1)"},
      {"nil nonce", &k_pong, Mp().arr(1).nil(), "invalid type: unit value, expected u64"},
      {"error code 6", &k_error, Mp().arr(2).u(6).str("m"),
       "invalid value: integer `6`, expected variant index 0 <= i < 6"},
      {"error code by wrong name", &k_error, Mp().arr(2).str("TimedOut").str("m"),
       "unknown variant `TimedOut`, expected one of `RateLimited`, `Unauthorized`, "
       "`UnknownMessageType`, `MalformedPayload`, `UnknownRequest`, `Internal`"},
      {"action map to true", &k_policy, Mp().arr(2).map(1).str("Deny").boolean(true).nil(),
       "wrong msgpack marker True"},
      {"matched_rule_id number", &k_policy, Mp().arr(2).u(0).u(5),
       "invalid type: integer `5`, expected a string"},
      {"decision 3", &k_response, Mp().arr(4).uuid().u(3).str("c").u(3),
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"struct source bare", &k_response, Mp().arr(4).uuid().u(0).str("c").str("Device"),
       "invalid type: unit variant, expected struct variant"},

      // The signed decision refuses keys that name no field.
      {"signed extra text key", &k_signed,
       Mp().map(7).with([](Mp& m) { decision_fields(m); }).str("x").u(1),
       "unknown field `x`, " + unknown_list},
      {"signed extra key first", &k_signed,
       Mp().map(7).str("x").raw({0xc1}).with([](Mp& m) { decision_fields(m); }),
       "unknown field `x`, " + unknown_list},
      {"signed extra bin key", &k_signed, Mp().map(1).bin("x\xff").u(1),
       "unknown field `x\xef\xbf\xbd`, " + unknown_list},
      {"signed key not utf-8", &k_signed, Mp().map(1).raw({0xa2, 'x', 0xff}).u(1),
       "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 1"},
      {"signed key 6", &k_signed, Mp().map(1).u(6).u(1),
       "invalid value: integer `6`, expected field index 0 <= i < 6"},
      {"signed nil key", &k_signed, Mp().map(1).nil().u(1),
       "invalid type: unit value, expected field identifier"},
      {"signed field twice", &k_signed, Mp().map(2).str("semantic_version").u(1).u(0).u(1),
       "duplicate field `semantic_version`"},
      {"signed missing signature", &k_signed,
       Mp().map(5).with([](Mp& m) { decision_fields(m, 5); }), "missing field `signature_hex`"},
      {"semantic_version 65536", &k_signed, Mp().map(1).str("semantic_version").u(65536),
       "invalid value: integer `65536`, expected u16"},
      {"semantic_version -1", &k_signed, Mp().map(1).str("semantic_version").neg_fix(-1),
       "invalid value: integer `-1`, expected u16"},
      {"expires_at not a time", &k_signed, Mp().map(1).str("expires_at").str("2026-01-02"),
       "premature end of input"},
      {"expires_at as bin", &k_signed, Mp().map(1).str("expires_at").bin("x"),
       "invalid type: byte array, expected an RFC 3339 formatted date and time string"},
      {"nested response error", &k_signed,
       Mp().map(2).str("semantic_version").u(1).str("response").map(0),
       "missing field `request_id`"},
  };
  for (const auto& c : cases) {
    // c.payload converts to the ByteView that the decoder takes.
    auto err = (*c.decode)(c.payload);
    // Stops at the first case that decodes and names it, since err would be empty below.
    ASSERT_TRUE(err.has_value()) << c.name;
    EXPECT_EQ(err->kind(), ClientError::Kind::Deserialize) << c.name;
    EXPECT_EQ(err->detail(), c.text) << c.name;
  }
}

// An empty payload fails at the first marker read, and message() prefixes the detail with
// "deserialization error: ".
TEST(ReadReplies, ErrorBecomesDeserializationError) {
  auto r = decode_ack({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "deserialization error: IO error while reading marker: failed to fill whole buffer");
}

TEST(ReadReplies, ResponseFormsAndSkippedKeys) {
  const ApprovalResponse want = plain_response();
  // In the nine-entry map, key 3 is source by position, "decision" maps to {"Approved": nil} as a
  // unit variant in map form, and keys 5 and 1000 lie past the last field index 4, so they are
  // skipped like unknown names; the unknown "x" may repeat, unlike a known field. Further down,
  // the array of 4 omits the signature, and the array of 5 gives the decision and echo as byte
  // strings and the source as {3: nil}.
  const Mp payloads[] = {
      response_map(),
      Mp().map(5).with(response_fields).str("signature").nil(),
      // Keys in another order, by position, as bytes, and unknown keys of every kind
      // (repeated, nested, numbered past the last field) in between.
      Mp().map(9)
          .u(3)
          .str("CliOverride")
          .str("x")
          .arr(2)
          .u(1)
          .map(1)
          .str("k")
          .nil()
          .bin("challenge_echo")
          .str("ch")
          .u(5)
          .map(1)
          .u(1)
          .arr(1)
          .arr(0)
          .str("x")
          .f64(1.5)
          .u(0)
          .uuid()
          .bin("unknown")
          .raw({0xd6, 1, 0, 0, 0, 0})
          .str("decision")
          .map(1)
          .str("Approved")
          .nil()
          .sized(0xcf, 1000)
          .nil(),
      Mp().arr(4).uuid().u(0).str("ch").u(3),
      Mp().arr(5).uuid().bin("Approved").bin("ch").map(1).u(3).nil().nil(),
      // Trailing bytes after the record are ignored.
      Mp().arr(4).uuid().u(0).str("ch").str("CliOverride").raw({0xc1, 0xff, 0x00}),
  };
  for (std::size_t i = 0; i < std::size(payloads); ++i) {
    auto r = decode_approval_reply(0x02, payloads[i]);
    // The streamed message is evaluated only when the assertion fails, so r.error() is reached
    // only after a failed decode.
    ASSERT_TRUE(r) << i << ": " << r.error().message();
    EXPECT_EQ(*r, want) << i;
  }
}

TEST(ReadReplies, ResponseWithSignatureAndStructSource) {
  ApprovalResponse want{test_uuid(), Decision::TimedOut, "", source::Device{"phone-1"},
                        ReturnedSignature{KeyAlgorithm::RsaPss, material::Raw{"AQID"}, "ab"}};
  // Map form: unknown keys such as "extra" inside the Device struct variant and "zz" inside the
  // signature are skipped, signature and material keys come in any order, and algorithm 4 is
  // RsaPss. Array form: decision 2 is TimedOut, source {6: ["phone-1"]} selects Device by index
  // with its fields as an array, the material is [3, "AQID"], and sig_hex arrives as a byte
  // string.
  const Mp payloads[] = {
      Mp().map(5)
          .str("request_id")
          .uuid()
          .str("decision")
          .str("TimedOut")
          .str("challenge_echo")
          .str("")
          .str("source")
          .map(1)
          .str("Device")
          .map(2)
          .str("extra")
          .arr(2)
          .u(1)
          .u(2)
          .str("device_id")
          .str("phone-1")
          .str("signature")
          .map(4)
          .str("sig_hex")
          .str("ab")
          .str("algorithm")
          .u(4)
          .str("zz")
          .nil()
          .str("public_material")
          .map(2)
          .str("bytes_b64")
          .str("AQID")
          .str("kind")
          .str("Raw"),
      Mp().arr(5)
          .uuid()
          .u(2)
          .str("")
          .map(1)
          .u(6)
          .arr(1)
          .str("phone-1")
          .arr(3)
          .str("RsaPss")
          .arr(2)
          .u(3)
          .str("AQID")
          .bin("ab"),
  };
  for (std::size_t i = 0; i < std::size(payloads); ++i) {
    auto r = decode_approval_reply(0x02, payloads[i]);
    ASSERT_TRUE(r) << i << ": " << r.error().message();
    EXPECT_EQ(*r, want) << i;
  }
}

// Frame type 0x05 carries a ProtocolError, which becomes a protocol-kind ClientError whose text is
// "code: message".
TEST(ReadReplies, ApprovalReplyByFrameType) {
  auto refused = decode_approval_reply(0x05, Mp().arr(2).str("UnknownRequest").str("gone"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ClientError::protocol("UnknownRequest: gone"));

  // A 0x05 payload that itself fails to decode stays a deserialization error.
  auto garbled = decode_approval_reply(0x05, Mp().map(0));
  ASSERT_FALSE(garbled);
  EXPECT_EQ(garbled.error(), ClientError::deserialize("missing field `error_code`"));

  // Any other type fails without the payload being read.
  for (std::uint8_t type : {0x38, 0x04, 0x00, 0xff}) {
    // The payload is a valid response, so the failure comes from the type byte alone; {:02x}
    // prints 0x04 as "0x04".
    auto other = decode_approval_reply(type, response_map());
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(),
              ClientError::protocol(fmt::format(
                  "unexpected message type 0x{:02x} while waiting for ApprovalResponse", type)));
  }
}

TEST(ReadReplies, SmallRecordsInEveryForm) {
  // A byte-string key names a field just as text does; in the second Ack, key 1 lies past its only
  // field and is skipped.
  EXPECT_EQ(decode_ack(Mp().map(1).bin("request_id").uuid(3)).value(), Ack{test_uuid(3)});
  EXPECT_EQ(decode_ack(Mp().map(2).u(1).str("x").u(0).uuid()).value(), Ack{test_uuid()});

  const auto max = std::numeric_limits<std::uint64_t>::max();
  // 0xcf is the uint64 marker and carries the full range; 0xd0 is the int8 marker, and its
  // non-negative 5 is accepted as a u64.
  EXPECT_EQ(decode_pong(Mp().arr(1).sized(0xcf, max)).value(), Pong{max});
  EXPECT_EQ(decode_pong(Mp().map(1).str("nonce").sized(0xd0, 5)).value(), Pong{5});
  // A byte string yields a Pong holding its first byte.
  EXPECT_EQ(decode_pong(Mp().bin("\x2a\x07")).value(), Pong{42});

  // Fields may come in any order; error code 5 is Internal, the sixth of the six codes that the
  // error-text test lists.
  EXPECT_EQ(
      decode_protocol_error(Mp().map(2).str("message").str("m").str("error_code").u(5)).value(),
      (ProtocolError{ErrorCode::Internal, "m"}));

  const PolicyQueryResult deny{PolicyAction::Deny, std::nullopt};
  EXPECT_EQ(decode_policy_query_result(Mp().map(1).str("action").str("Deny")).value(), deny);
  // The action as {1: nil} selects Deny by index, and a nil matched_rule_id counts as absent.
  EXPECT_EQ(decode_policy_query_result(Mp().arr(2).map(1).u(1).nil().nil()).value(), deny);
  // Key 1 is matched_rule_id; an empty string is kept as a present value, distinct from nullopt.
  EXPECT_EQ(decode_policy_query_result(Mp().map(2).str("action").u(1).u(1).str("")).value(),
            (PolicyQueryResult{PolicyAction::Deny, ""}));

  // host_key_ed25519 is not a field of ApprovalHostInfo and is skipped; the real key arrives as a
  // byte string.
  EXPECT_EQ(decode_host_info(Mp().map(3)
                                 .str("petname")
                                 .str("desk")
                                 .str("host_key_ed25519")
                                 .str("other")
                                 .str("key_ed25519")
                                 .bin("k"))
                .value(),
            (ApprovalHostInfo{"k", "desk"}));
}

TEST(ReadReplies, SignedDecisionForms) {
  // All three payloads give the same expiry: the +02:00 time in the second names the same instant
  // as the Z time in the others, so the offset does not survive decoding.
  SignedHarnessDecision want{1, plain_response(), "digest", {1767323045, 0}, "key", "sig"};
  const Mp payloads[] = {
      Mp().map(6).with([](Mp& m) { decision_fields(m); }),
      // Positions as keys, in reverse order; the nested response keeps skipping unknown keys.
      Mp().map(6)
          .u(5)
          .str("sig")
          .u(4)
          .str("key")
          .u(3)
          .str("2026-01-02T05:04:05+02:00")
          .u(2)
          .bin("digest")
          .u(1)
          .map(5)
          .with(response_fields)
          .str("extra")
          .u(1)
          .u(0)
          .sized(0xd0, 1),
      Mp().arr(6)
          .sized(0xcf, 1)
          .append(response_map())
          .str("digest")
          .str("2026-01-02T03:04:05Z")
          .str("key")
          .str("sig"),
  };
  for (std::size_t i = 0; i < std::size(payloads); ++i) {
    auto r = decode_signed_decision(payloads[i]);
    ASSERT_TRUE(r) << i << ": " << r.error().message();
    EXPECT_EQ(*r, want) << i;
  }
  // 65535 is the largest u16, so reading gets past the version and reports the next missing field
  // in field order.
  auto top = decode_signed_decision(Mp().map(1).str("semantic_version").u(65535));
  ASSERT_FALSE(top);  // the value fits; the other fields are missing
  EXPECT_EQ(top.error().detail(), "missing field `response`");
}

}  // namespace
}  // namespace karvel::protocol
