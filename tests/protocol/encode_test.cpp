// Byte-exact MessagePack forms of the protocol records.

#include "protocol/encode.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/hex.hpp"
#include "msgpack/described.hpp"
#include "msgpack/msgpack_bytes.hpp"

namespace karvel::protocol {

using msgpack::write_value;
using msgpack::Writer;
using test::H;
using test::spell;
using test::T;
namespace {

using base::Bytes;
using base::JsonValue;

// Runs f on a fresh Writer and returns the bytes it wrote. The streamed error is only evaluated
// when the expectation fails, so the dereference happens only when an error is set.
Bytes with_writer(const std::function<void(Writer&)>& f) {
  Writer w;
  f(w);
  EXPECT_FALSE(w.error()) << *w.error();
  return w.take();
}

// Unwraps an encoder result and reports its error text on failure. It then returns empty bytes so
// the byte comparison still runs and shows the whole expected form as missing.
Bytes ok(const ClientResult<Bytes>& r) {
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : Bytes{};
}

const base::Uuid k_id = *base::Uuid::parse("0193a5b2-7c00-7def-8123-456789abcdef");
// This is the MessagePack bin 8 form: c4, then the length 0x10 (16), then the identifier's 16 raw
// bytes. Request ids therefore travel as binary, not as text.
constexpr std::string_view k_id_hex = "c4 10 0193a5b27c007def8123456789abcdef";

// Only the required fields are set and every optional field stays unset. minimal_request_fields
// and the 0x89 header in the table rely on exactly these fields.
ApprovalRequest minimal_request() {
  ApprovalRequest r;
  r.request_id = k_id;
  r.category = RequestCategory::SshAuth;
  r.title = "t";
  r.body = "";
  r.timeout_secs = 120;
  r.allow_auto_approve = true;
  r.challenge = "c";
  return r;
}

// The fixed part of minimal_request() after its map header, up to requester_pid's key.
Bytes minimal_request_fields() {
  // Each key is preceded by its fixstr header, a0 plus its length: aa for the 10-byte request_id,
  // b2 for the 18-byte allow_auto_approve. 78 is timeout_secs 120 as a positive fixint, c3 is true
  // and 80 is the empty context map. The run ends on a key, so callers append requester_pid's
  // value: c0 (nil) when unset, cd 10 92 when 4242.
  return spell({H("aa"),
                T("request_id"),
                H(k_id_hex),
                H("a8"),
                T("category"),
                H("a7"),
                T("SshAuth"),
                H("a5"),
                T("title"),
                H("a1"),
                T("t"),
                H("a4"),
                T("body"),
                H("a0"),
                H("a7"),
                T("context"),
                H("80"),
                H("ac"),
                T("timeout_secs"),
                H("78"),
                H("b2"),
                T("allow_auto_approve"),
                H("c3"),
                H("a9"),
                T("challenge"),
                H("a1"),
                T("c"),
                H("ad"),
                T("requester_pid")});
}

// Concatenates byte pieces in order. The table uses it to wrap the shared field run between a map
// header and the trailing values.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// One table row. Both byte forms are compared as hex so that a mismatch prints readable byte runs.
struct Case {
  const char* name;
  Bytes actual;
  Bytes expected;
};

// Each row pins one record's exact bytes. Together the rows cover absent optionals written as nil,
// enum variants written as their names, and integers at width boundaries.
TEST(EncodeTest, WritesEveryRecordByteForByte) {
  ApprovalRequest full = minimal_request();
  // 4242 is above the fixint range and above 255, so it is written as uint16: cd 10 92.
  full.requester_pid = 4242;
  full.intent = intent::Generic{"T", "B"};
  // The empty hint still appears as a key with nil (a4 "hint" c0) inside required_key_ref.
  full.required_key_ref = RequiredKeyRef{KeyAlgorithm::Ed25519, material::Raw{"AA=="}, {}};
  full.sign_payload = SignPayload{"d", "p", "h"};

  intent::EthTransaction tx;
  tx.from = "0xf";
  tx.value_wei = "0";
  tx.data_hex = "";
  tx.chain_id = 1;
  tx.gas = "21000";
  // 2^32 does not fit in uint32, so the nonce takes the uint64 form cf 00 00 00 01 00 00 00 00.
  tx.nonce = std::uint64_t{1} << 32;

  // CliOverride carries no data and is written as the bare string "CliOverride" (ab, 11 bytes).
  // With no signature key the map header is 84.
  ApprovalResponse response{k_id, Decision::Approved, "c", source::CliOverride{}, {}};
  ApprovalResponse signed_response = response;
  // Cancelled carries a field, so it is written as a one-entry map {"Cancelled": {"by":
  // "Device"}}. The added signature raises the header to 85.
  signed_response.source = source::Cancelled{CancellationBy::Device};
  signed_response.signature =
      ReturnedSignature{KeyAlgorithm::RsaPss, material::EvmAddress{"a"}, "00"};

  // A fixmap header's low nibble is its entry count: 82 is two, 8b is eleven. CancelRequest,
  // AdminCancel, EthTransaction and PolicyQueryResult write unset optionals as c0. ApprovalRequest
  // and ApprovalResponse leave out unset intent, key reference, sign payload and signature, so
  // their counts move. Thus the minimal request is 89 (eight fixed entries plus a nil
  // requester_pid) and the full one is 8c. Ping's 300 is uint16 cd 01 2c.
  const Case cases[] = {
      // Client records.
      {"CancelRequest without reason", ok(encode_cancel({k_id, {}})),
       spell({H("82 aa"), T("request_id"), H(k_id_hex), H("a6"), T("reason"), H("c0")})},
      {"PolicyQuery Sudo", ok(encode_policy_query({RequestCategory::Sudo, {}})),
       spell({H("82 a8"), T("category"), H("a4"), T("Sudo"), H("a7"), T("context"), H("80")})},
      {"KeyPublicMaterial Raw",
       with_writer([](auto& w) { write_value(w, KeyPublicMaterial(material::Raw{"AQ=="})); }),
       spell({H("82 a4"), T("kind"), H("a3"), T("Raw"), H("a9"), T("bytes_b64"), H("a4"),
              T("AQ==")})},
      {"Generic intent", with_writer([](auto& w) {
         // The kind key names the variant, and that variant's fields follow in the same map,
         // giving 83 for kind, title and body.
         write_value(w, SignatureIntent(intent::Generic{"T", "B"}));
       }),
       spell({H("83 a4"), T("kind"), H("a7"), T("Generic"), H("a5"), T("title"), H("a1"), T("T"),
              H("a4"), T("body"), H("a1"), T("B")})},
      {"EthTransaction without decoded call",
       with_writer([&](auto& w) { write_value(w, SignatureIntent(tx)); }),
       spell({H("8b a4"),
              T("kind"),
              H("ae"),
              T("EthTransaction"),
              H("a4"),
              T("from"),
              H("a3"),
              T("0xf"),
              H("a2"),
              T("to"),
              H("c0 a9"),
              T("value_wei"),
              H("a1"),
              T("0"),
              H("a8"),
              T("data_hex"),
              H("a0 a8"),
              T("chain_id"),
              H("01 a3"),
              T("gas"),
              H("a5"),
              T("21000"),
              H("af"),
              T("max_fee_per_gas"),
              H("c0 b0"),
              T("max_priority_fee"),
              H("c0 a5"),
              T("nonce"),
              H("cf 00 00 00 01 00 00 00 00 a7"),
              T("decoded"),
              H("c0")})},
      {"AdminCancel without token and reason", ok(encode_admin_cancel({k_id, {}, {}})),
       spell({H("83 aa"), T("request_id"), H(k_id_hex), H("ab"), T("admin_token"), H("c0 a6"),
              T("reason"), H("c0")})},
      {"LocalDecision", ok(encode_local_decision({k_id, "c", "d", Decision::TimedOut})),
       spell({H("84 aa"), T("request_id"), H(k_id_hex), H("a9"), T("challenge"), H("a1"), T("c"),
              H("b0"), T("execution_digest"), H("a1"), T("d"), H("a8"), T("decision"), H("a8"),
              T("TimedOut")})},
      {"Ping", ok(encode_ping({300})), spell({H("81 a5"), T("nonce"), H("cd 01 2c")})},
      {"ApprovalRequest minimal", ok(encode_approval_request(minimal_request())),
       cat({spell({H("89")}), minimal_request_fields(), spell({H("c0")})})},
      {"ApprovalRequest full", ok(encode_approval_request(full)),
       cat({spell({H("8c")}), minimal_request_fields(),
            spell({H("cd 10 92 a6"), T("intent"),
                   H("83 a4"),       T("kind"),
                   H("a7"),          T("Generic"),
                   H("a5"),          T("title"),
                   H("a1"),          T("T"),
                   H("a4"),          T("body"),
                   H("a1"),          T("B"),
                   H("b0"),          T("required_key_ref"),
                   H("83 a9"),       T("algorithm"),
                   H("a7"),          T("Ed25519"),
                   H("af"),          T("public_material"),
                   H("82 a4"),       T("kind"),
                   H("a3"),          T("Raw"),
                   H("a9"),          T("bytes_b64"),
                   H("a4"),          T("AA=="),
                   H("a4"),          T("hint"),
                   H("c0 ac"),       T("sign_payload"),
                   H("83 a4"),       T("data"),
                   H("a1"),          T("d"),
                   H("ac"),          T("payload_type"),
                   H("a1"),          T("p"),
                   H("ac"),          T("display_hash"),
                   H("a1"),          T("h")})})},
      // Daemon records.
      {"ApprovalResponse without signature", ok(encode_approval_response(response)),
       spell({H("84 aa"), T("request_id"), H(k_id_hex), H("a8"), T("decision"), H("a8"),
              T("Approved"), H("ae"), T("challenge_echo"), H("a1"), T("c"), H("a6"), T("source"),
              H("ab"), T("CliOverride")})},
      {"ApprovalResponse cancelled by device, signed",
       ok(encode_approval_response(signed_response)),
       spell({H("85 aa"),      T("request_id"), H(k_id_hex),
              H("a8"),         T("decision"),   H("a8"),
              T("Approved"),   H("ae"),         T("challenge_echo"),
              H("a1"),         T("c"),          H("a6"),
              T("source"),     H("81 a9"),      T("Cancelled"),
              H("81 a2"),      T("by"),         H("a6"),
              T("Device"),     H("a9"),         T("signature"),
              H("83 a9"),      T("algorithm"),  H("a6"),
              T("RsaPss"),     H("af"),         T("public_material"),
              H("82 a4"),      T("kind"),       H("aa"),
              T("EvmAddress"), H("ab"),         T("address_hex"),
              H("a1"),         T("a"),          H("a7"),
              T("sig_hex"),    H("a2"),         T("00")})},
      {"PolicyQueryResult default action",
       ok(encode_policy_query_result({PolicyAction::RequireHuman, {}})),
       spell({H("82 a6"), T("action"), H("ac"), T("RequireHuman"), H("af"), T("matched_rule_id"),
              H("c0")})},
      {"LocalInbox empty", ok(encode_local_inbox({"k", "p", {}})),
       spell({H("83 b0"), T("host_key_ed25519"), H("a1"), T("k"), H("ac"), T("host_petname"),
              H("a1"), T("p"), H("a8"), T("sessions"), H("90")})},
  };
  for (const auto& c : cases) {
    // Tags any failure below with the row's name.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base::hex_encode(c.actual), base::hex_encode(c.expected));
  }
}

// Encodes an inbox holding one undecided session. The session's layout is then checked by
// searching the raw bytes rather than by decoding them.
TEST(EncodeTest, UndecidedSessionWritesNilsAndTimesAsText) {
  PendingSession s;
  s.request_id = k_id;
  // Times are given as seconds plus nanoseconds and come out as UTC text ending in Z.
  s.created_at = {1765584000, 0};            // 2025-12-13T00:00:00Z
  // A nonzero nanosecond part adds fractional digits: 500000000 ns becomes .500, making this text
  // 24 bytes against 20 without it.
  s.expires_at = {253402300799, 500000000};  // 9999-12-31T23:59:59.500Z
  auto bytes = ok(encode_local_inbox({"k", "p", {s}}));
  const std::string text(bytes.begin(), bytes.end());
  // Returns true when the byte right after the key's text is c0 (nil). It looks only at the first
  // occurrence of that text.
  const auto nil_after = [&](std::string_view key) {
    auto at = text.find(key);
    return at != std::string::npos && static_cast<std::uint8_t>(text[at + key.size()]) == 0xc0;
  };
  for (auto key : {"decided_at", "decision", "decision_source", "intent", "required_key_ref",
                   "sign_payload"}) {
    EXPECT_TRUE(nil_after(key)) << key;
  }
  // b4 is a fixstr of 20 bytes, the length of the whole-second text. The b8 at the next check is
  // 24 bytes, for the fractional text.
  EXPECT_NE(text.find("\xb4"
                      "2025-12-13T00:00:00Z"),
            std::string::npos);
  EXPECT_NE(text.find("\xb8"
                      "9999-12-31T23:59:59.500Z"),
            std::string::npos);
  // Reads the byte after "sessions": 91 is an array of one element. The following de opens a
  // map16, needed because 18 entries exceed the fixmap limit of 15.
  EXPECT_EQ(static_cast<std::uint8_t>(text[text.find("sessions") + 8]), 0x91);
  EXPECT_EQ(static_cast<std::uint8_t>(text[text.find("sessions") + 9]), 0xde);  // 18 fields
}

// Values that cannot be encoded fail in the encoder itself with a Serialize error, before anything
// is sent.
TEST(EncodeTest, ValueWithoutMessagePackFormFailsAsSerialize) {
  PolicyQuery q;
  // A binary JSON value has no MessagePack form in this encoder, so the whole query fails.
  q.context["bin"] = JsonValue::binary({1, 2, 3});
  auto r = encode_policy_query(q);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ClientError::Kind::Serialize);
  EXPECT_EQ(r.error().message(),
            "serialization error: a binary JSON value has no MessagePack form here");

  // Text that is not UTF-8 is refused here rather than sent for the daemon to refuse,
  // whether it stands in a record field, a context key or a context value.
  ApprovalRequest bad_title = minimal_request();
  // c3 opens a two-byte sequence that never completes. The message names index 3, the offset of
  // that byte.
  bad_title.title = "caf\xc3";
  auto request = encode_approval_request(bad_title);
  ASSERT_FALSE(request);
  EXPECT_EQ(request.error().kind(), ClientError::Kind::Serialize);
  EXPECT_EQ(request.error().message(),
            "serialization error: text is not valid UTF-8: incomplete utf-8 byte sequence from "
            "index 3");
  // The first pair has an invalid byte in the key and the second an invalid sequence in the value.
  // Both must be refused like a bad record field.
  for (const auto& [key, value] : {std::pair<std::string, std::string>{"k\xff", "v"},
                                   std::pair<std::string, std::string>{"k", "\xed\xa0\x80"}}) {
    // Clearing keeps an earlier entry from being the cause of the failure this case checks.
    q.context.clear();
    q.context[key] = value;
    r = encode_policy_query(q);
    ASSERT_FALSE(r) << key << value;
    EXPECT_EQ(r.error().kind(), ClientError::Kind::Serialize);
  }

  JsonValue deep = nullptr;
  // Wraps null in 2000 single-element arrays. The encoder reports "nested too deeply" instead of
  // writing it.
  for (int i = 0; i < 2000; ++i) deep = JsonValue::array({std::move(deep)});
  q.context.clear();
  q.context["deep"] = std::move(deep);
  r = encode_policy_query(q);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "serialization error: JSON value nested too deeply");
}

}  // namespace
}  // namespace karvel::protocol
