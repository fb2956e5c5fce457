#pragma once
// Writing the protocol records in their MessagePack form, derived from their descriptions
// (records.hpp) by msgpack/described.hpp: a record is a map keyed by field name in declared
// order; unit variants are their names as text; SignatureIntent and KeyPublicMaterial carry
// their variant name under "kind" first; DecisionSource is a bare name for a unit variant
// and a one-entry map {name: {fields}} otherwise; times are RFC 3339 text; context values
// and other JSON values are written natively.

#include "base/bytes.hpp"
#include "protocol/client_error.hpp"
#include "protocol/records.hpp"

namespace karvel::protocol {

// The frame payload of one of the records below, or Serialize with the writer's first
// failure (text that is not UTF-8, a JSON value with no MessagePack form).
template <class Record>
[[nodiscard]] ClientResult<base::Bytes> encode_record(const Record& record);

// Records that clients send.
[[nodiscard]] inline ClientResult<base::Bytes> encode_approval_request(
    const ApprovalRequest& record) {
  return encode_record(record);
}
[[nodiscard]] inline ClientResult<base::Bytes> encode_ping(const Ping& record) {
  return encode_record(record);
}
[[nodiscard]] inline ClientResult<base::Bytes> encode_policy_query(const PolicyQuery& record) {
  return encode_record(record);
}
[[nodiscard]] inline ClientResult<base::Bytes> encode_cancel(const CancelRequest& record) {
  return encode_record(record);
}
[[nodiscard]] inline ClientResult<base::Bytes> encode_admin_cancel(const AdminCancel& record) {
  return encode_record(record);
}
[[nodiscard]] inline ClientResult<base::Bytes> encode_local_decision(const LocalDecision& record) {
  return encode_record(record);
}

// Records that the daemon sends (for stand-ins and tests).
[[nodiscard]] inline ClientResult<base::Bytes> encode_approval_response(
    const ApprovalResponse& record) {
  return encode_record(record);
}
[[nodiscard]] inline ClientResult<base::Bytes> encode_ack(const Ack& record) {
  return encode_record(record);
}
[[nodiscard]] inline ClientResult<base::Bytes> encode_protocol_error(const ProtocolError& record) {
  return encode_record(record);
}
[[nodiscard]] inline ClientResult<base::Bytes> encode_pong(const Pong& record) {
  return encode_record(record);
}
[[nodiscard]] inline ClientResult<base::Bytes> encode_policy_query_result(
    const PolicyQueryResult& record) {
  return encode_record(record);
}
[[nodiscard]] inline ClientResult<base::Bytes> encode_local_inbox(const LocalInbox& record) {
  return encode_record(record);
}
[[nodiscard]] inline ClientResult<base::Bytes> encode_host_info(const ApprovalHostInfo& record) {
  return encode_record(record);
}
[[nodiscard]] inline ClientResult<base::Bytes> encode_signed_decision(
    const SignedHarnessDecision& record) {
  return encode_record(record);
}

}  // namespace karvel::protocol
