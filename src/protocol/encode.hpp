#pragma once
// Writing the protocol records in their MessagePack form: a record is a map keyed by field
// name in declared order; unit variants are their names as text; SignatureIntent and
// KeyPublicMaterial carry their variant name under "kind" first; DecisionSource is a bare
// name for a unit variant and a one-entry map {name: {fields}} otherwise; times are
// RFC 3339 text; context values and other JSON values are written natively.

#include "base/bytes.hpp"
#include "msgpack/writer.hpp"
#include "protocol/client_error.hpp"
#include "protocol/records.hpp"

namespace karvel::protocol {

// Frame payloads of the records that clients send. A writer failure becomes Serialize.
ClientResult<base::Bytes> encode_approval_request(const ApprovalRequest& request);
ClientResult<base::Bytes> encode_ping(const Ping& ping);
ClientResult<base::Bytes> encode_policy_query(const PolicyQuery& query);
ClientResult<base::Bytes> encode_cancel(const CancelRequest& cancel);
ClientResult<base::Bytes> encode_admin_cancel(const AdminCancel& cancel);
ClientResult<base::Bytes> encode_local_decision(const LocalDecision& decision);

// Frame payloads of the records that the daemon sends (for stand-ins and tests).
// A writer failure becomes Serialize.
ClientResult<base::Bytes> encode_approval_response(const ApprovalResponse& response);
ClientResult<base::Bytes> encode_ack(const Ack& ack);
ClientResult<base::Bytes> encode_protocol_error(const ProtocolError& error);
ClientResult<base::Bytes> encode_pong(const Pong& pong);
ClientResult<base::Bytes> encode_policy_query_result(const PolicyQueryResult& result);
ClientResult<base::Bytes> encode_local_inbox(const LocalInbox& inbox);
ClientResult<base::Bytes> encode_host_info(const ApprovalHostInfo& info);
ClientResult<base::Bytes> encode_signed_decision(const SignedHarnessDecision& decision);

// Record writers, for composing payloads by hand. Failures are kept in the writer's error().
void write_context(msgpack::MsgpackWriter& w, const Context& context);
void write_siwe_fields(msgpack::MsgpackWriter& w, const SiweFields& siwe);
void write_decoded_call(msgpack::MsgpackWriter& w, const DecodedCall& call);
void write_signature_intent(msgpack::MsgpackWriter& w, const SignatureIntent& intent);
void write_key_public_material(msgpack::MsgpackWriter& w, const KeyPublicMaterial& material);
void write_required_key_ref(msgpack::MsgpackWriter& w, const RequiredKeyRef& ref);
void write_sign_payload(msgpack::MsgpackWriter& w, const SignPayload& payload);
void write_approval_request(msgpack::MsgpackWriter& w, const ApprovalRequest& request);
void write_policy_query(msgpack::MsgpackWriter& w, const PolicyQuery& query);
void write_ping(msgpack::MsgpackWriter& w, const Ping& ping);
void write_cancel_request(msgpack::MsgpackWriter& w, const CancelRequest& cancel);
void write_admin_cancel(msgpack::MsgpackWriter& w, const AdminCancel& cancel);
void write_local_decision(msgpack::MsgpackWriter& w, const LocalDecision& decision);

void write_decision_source(msgpack::MsgpackWriter& w, const DecisionSource& source);
void write_returned_signature(msgpack::MsgpackWriter& w, const ReturnedSignature& signature);
void write_approval_response(msgpack::MsgpackWriter& w, const ApprovalResponse& response);
void write_ack(msgpack::MsgpackWriter& w, const Ack& ack);
void write_protocol_error(msgpack::MsgpackWriter& w, const ProtocolError& error);
void write_pong(msgpack::MsgpackWriter& w, const Pong& pong);
void write_policy_query_result(msgpack::MsgpackWriter& w, const PolicyQueryResult& result);
void write_notify_attempt(msgpack::MsgpackWriter& w, const NotifyAttempt& attempt);
void write_pending_session(msgpack::MsgpackWriter& w, const PendingSession& session);
void write_local_inbox(msgpack::MsgpackWriter& w, const LocalInbox& inbox);
void write_approval_host_info(msgpack::MsgpackWriter& w, const ApprovalHostInfo& info);
void write_signed_harness_decision(msgpack::MsgpackWriter& w,
                                   const SignedHarnessDecision& decision);

// Writes any record above with its write_ function and returns the bytes, or Serialize
// with the writer's first failure.
template <class Record, class WriteFn>
ClientResult<base::Bytes> encode_with(WriteFn write, const Record& record) {
  msgpack::MsgpackWriter w;
  write(w, record);
  if (w.error()) return std::unexpected(ClientError::serialize(*w.error()));
  return w.take();
}

}  // namespace karvel::protocol
