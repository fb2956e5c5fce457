#pragma once
// Readers of the daemon's reply records (frame types 0x02, 0x04, 0x05, 0x11, 0x21, 0x37 and
// 0x38) and of the signature inside an ApprovalResponse.
//
// Each follows the record rules of msgpack_record.hpp: a map keyed by field name or
// position, an array in declared order, or a byte string read as a sequence. Keys that name
// no field are skipped, except in SignedHarnessDecision, which refuses them. Each reads
// exactly one value and fails with the DecodeError of the first problem met.

#include <optional>

#include "msgpack/reader.hpp"
#include "protocol/records.hpp"

namespace karvel::protocol {

// request_id, decision, challenge_echo, source, signature; the array form may stop after
// source (signature absent).
msgpack::DecodeResult<ApprovalResponse> read_approval_response(msgpack::MsgpackReader& r);
// algorithm, public_material, sig_hex.
msgpack::DecodeResult<ReturnedSignature> read_returned_signature(msgpack::MsgpackReader& r);
// nil is absent; any other value is read by read_returned_signature.
msgpack::DecodeResult<std::optional<ReturnedSignature>> decode_optional_returned_signature(
    msgpack::MsgpackReader& r);
// error_code, message.
msgpack::DecodeResult<ProtocolError> read_protocol_error(msgpack::MsgpackReader& r);
// action, matched_rule_id (may be missing from the map; nil in the array form).
msgpack::DecodeResult<PolicyQueryResult> read_policy_query_result(msgpack::MsgpackReader& r);
// request_id.
msgpack::DecodeResult<Ack> read_ack(msgpack::MsgpackReader& r);
// key_ed25519, petname.
msgpack::DecodeResult<ApprovalHostInfo> read_approval_host_info(msgpack::MsgpackReader& r);
// nonce.
msgpack::DecodeResult<Pong> read_pong(msgpack::MsgpackReader& r);
// semantic_version, response, execution_digest, expires_at, host_key_ed25519,
// signature_hex; every other key fails ("unknown field `x`, expected one of ...").
msgpack::DecodeResult<SignedHarnessDecision> read_signed_harness_decision(
    msgpack::MsgpackReader& r);

}  // namespace karvel::protocol
