#pragma once
// Decoders of the daemon's reply payloads (the frame bytes after the type byte), derived
// from the records' descriptions (records.hpp) by msgpack/described.hpp. Each reads one
// record with a fresh msgpack::Reader; bytes after the record are ignored. A reading failure
// becomes ClientError Deserialize carrying the reader's message.
//
// A record is read from a map keyed by field name or position, an array in declared order,
// or a byte string read as a sequence (msgpack/record.hpp). Keys that name no field are
// skipped, except in SignedHarnessDecision, which refuses them.

#include <cstdint>

#include "base/bytes.hpp"
#include "protocol/client_error.hpp"
#include "protocol/records.hpp"

namespace karvel::protocol {

// One of the records below from a payload.
template <class Record>
[[nodiscard]] ClientResult<Record> decode_record(base::ByteView payload);

// Frame types 0x04, 0x21, 0x05, 0x11, 0x34, 0x37 and 0x38.
[[nodiscard]] inline ClientResult<Ack> decode_ack(base::ByteView payload) {
  return decode_record<Ack>(payload);
}
[[nodiscard]] inline ClientResult<Pong> decode_pong(base::ByteView payload) {
  return decode_record<Pong>(payload);
}
[[nodiscard]] inline ClientResult<ProtocolError> decode_protocol_error(base::ByteView payload) {
  return decode_record<ProtocolError>(payload);
}
[[nodiscard]] inline ClientResult<PolicyQueryResult> decode_policy_query_result(
    base::ByteView payload) {
  return decode_record<PolicyQueryResult>(payload);
}
[[nodiscard]] inline ClientResult<LocalInbox> decode_local_inbox(base::ByteView payload) {
  return decode_record<LocalInbox>(payload);
}
[[nodiscard]] inline ClientResult<ApprovalHostInfo> decode_host_info(base::ByteView payload) {
  return decode_record<ApprovalHostInfo>(payload);
}
[[nodiscard]] inline ClientResult<SignedHarnessDecision> decode_signed_decision(
    base::ByteView payload) {
  return decode_record<SignedHarnessDecision>(payload);
}

// The answer to an approval request: type 0x02 gives the ApprovalResponse; type 0x05 is
// read as a ProtocolError and fails with Protocol("{error_code}: {message}"); any other
// type fails with Protocol("unexpected message type 0x{:02x} while waiting for
// ApprovalResponse") without looking at the payload.
[[nodiscard]] ClientResult<ApprovalResponse> decode_approval_reply(std::uint8_t type,
                                                                   base::ByteView payload);

// The Protocol error a daemon refusal stands for: "{error_code}: {message}", the error
// code by its variant name ("UnknownRequest: gone").
ClientError refusal_error(const ProtocolError& refusal);

}  // namespace karvel::protocol
