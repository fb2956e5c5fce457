/*
 * Decodes the daemon's replies, each through its own record table handed to read_record. The rows
 * mirror the describe() order of the records.hpp structs. Enumerations, the decision source and
 * key material are read by their own readers, and the ApprovalResponse inside a
 * SignedHarnessDecision is read by read_approval_response from this file. Only the
 * SignedHarnessDecision table turns on refusal of unknown keys.
 */
#include "protocol/read_replies.hpp"

#include "msgpack/record.hpp"
#include "protocol/read_decision_source.hpp"
#include "protocol/read_enums.hpp"
#include "protocol/read_key_material.hpp"

namespace karvel::protocol {

using msgpack::DecodeResult;
using msgpack::MsgpackReader;
using msgpack::Presence;
using msgpack::read_msgpack_datetime;
using msgpack::read_msgpack_string;
using msgpack::read_msgpack_u16;
using msgpack::read_msgpack_u64;
using msgpack::read_msgpack_uuid;
using msgpack::read_optional;
using msgpack::read_record;
using msgpack::RecordSpec;
using msgpack::set_member;
namespace {

using Sig = ReturnedSignature;
// The same three rows, in the same order, as ReturnedSignature::describe.
constexpr RecordSpec<Sig, 3> k_returned_signature{
    "struct ReturnedSignature",
    {{
        {"algorithm", set_member<&Sig::algorithm, read_key_algorithm>},
        {"public_material", set_member<&Sig::public_material, decode_key_public_material>},
        {"sig_hex", set_member<&Sig::sig_hex, read_msgpack_string>},
    }}};

using Resp = ApprovalResponse;
// signature is Presence::Trailing, matching InSequence::optional in ApprovalResponse::describe. A
// four-element array therefore reads with no signature, and a five-element array reads one.
constexpr RecordSpec<Resp, 5> k_approval_response{
    "struct ApprovalResponse",
    {{
        {"request_id", set_member<&Resp::request_id, read_msgpack_uuid>},
        {"decision", set_member<&Resp::decision, read_decision>},
        {"challenge_echo", set_member<&Resp::challenge_echo, read_msgpack_string>},
        {"source", set_member<&Resp::source, read_decision_source>},
        {"signature", set_member<&Resp::signature, decode_optional_returned_signature>,
         Presence::Trailing},
    }}};

constexpr RecordSpec<ProtocolError, 2> k_protocol_error{
    "struct ProtocolError",
    {{
        {"error_code", set_member<&ProtocolError::error_code, read_error_code>},
        {"message", set_member<&ProtocolError::message, read_msgpack_string>},
    }}};

using Policy = PolicyQueryResult;
// matched_rule_id is Presence::Optional rather than Trailing, so the array form needs both
// elements.
constexpr RecordSpec<Policy, 2> k_policy_query_result{
    "struct PolicyQueryResult",
    {{
        {"action", set_member<&Policy::action, read_policy_action>},
        {"matched_rule_id", set_member<&Policy::matched_rule_id, decode_optional_text>,
         Presence::Optional},
    }}};

// A single required uuid.
constexpr RecordSpec<Ack, 1> k_ack{
    "struct Ack", {{{"request_id", set_member<&Ack::request_id, read_msgpack_uuid>}}}};

constexpr RecordSpec<ApprovalHostInfo, 2> k_host_info{
    "struct ApprovalHostInfo",
    {{
        {"key_ed25519", set_member<&ApprovalHostInfo::key_ed25519, read_msgpack_string>},
        {"petname", set_member<&ApprovalHostInfo::petname, read_msgpack_string>},
    }}};

// A single unsigned 64-bit nonce.
constexpr RecordSpec<Pong, 1> k_pong{"struct Pong",
                                     {{{"nonce", set_member<&Pong::nonce, read_msgpack_u64>}}}};

using Signed = SignedHarnessDecision;
// The response row calls read_approval_response, whose table does not refuse unknown keys, so the
// flag below covers only this record's own keys.
constexpr RecordSpec<Signed, 6> k_signed_decision{
    "struct SignedHarnessDecision",
    {{
        {"semantic_version", set_member<&Signed::semantic_version, read_msgpack_u16>},
        {"response", set_member<&Signed::response, read_approval_response>},
        {"execution_digest", set_member<&Signed::execution_digest, read_msgpack_string>},
        {"expires_at", set_member<&Signed::expires_at, read_msgpack_datetime>},
        {"host_key_ed25519", set_member<&Signed::host_key_ed25519, read_msgpack_string>},
        {"signature_hex", set_member<&Signed::signature_hex, read_msgpack_string>},
    }},
    /*refuse_unknown_keys=*/true};

}  // namespace

// The response row of k_signed_decision also calls this reader.
DecodeResult<ApprovalResponse> read_approval_response(MsgpackReader& r) {
  return read_record(r, k_approval_response);
}
DecodeResult<ReturnedSignature> read_returned_signature(MsgpackReader& r) {
  return read_record(r, k_returned_signature);
}
DecodeResult<std::optional<ReturnedSignature>> decode_optional_returned_signature(
    MsgpackReader& r) {
  return read_optional<read_returned_signature>(r);
}
DecodeResult<ProtocolError> read_protocol_error(MsgpackReader& r) {
  return read_record(r, k_protocol_error);
}
DecodeResult<PolicyQueryResult> read_policy_query_result(MsgpackReader& r) {
  return read_record(r, k_policy_query_result);
}
DecodeResult<Ack> read_ack(MsgpackReader& r) {
  return read_record(r, k_ack);
}
DecodeResult<ApprovalHostInfo> read_approval_host_info(MsgpackReader& r) {
  return read_record(r, k_host_info);
}
DecodeResult<Pong> read_pong(MsgpackReader& r) {
  return read_record(r, k_pong);
}
// Any key outside the six rows fails here, even though the same key nested inside response would
// be skipped.
DecodeResult<SignedHarnessDecision> read_signed_harness_decision(MsgpackReader& r) {
  return read_record(r, k_signed_decision);
}

}  // namespace karvel::protocol
