#pragma once
// Writing the protocol records in their MessagePack form: a record is a map keyed by field
// name in declared order; unit variants are their names as text; SignatureIntent and
// KeyPublicMaterial carry their variant name under "kind" first; DecisionSource is a bare
// name for a unit variant and a one-entry map {name: {fields}} otherwise; times are
// RFC 3339 text; context values and other JSON values are written natively.

#include "base/bytes.hpp"
#include "protocol/client_error.hpp"
#include "protocol/msgpack_writer.hpp"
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
void write_context(MsgpackWriter& w, const Context& context);
void write_siwe_fields(MsgpackWriter& w, const SiweFields& siwe);
void write_decoded_call(MsgpackWriter& w, const DecodedCall& call);
void write_signature_intent(MsgpackWriter& w, const SignatureIntent& intent);
void write_key_public_material(MsgpackWriter& w, const KeyPublicMaterial& material);
void write_required_key_ref(MsgpackWriter& w, const RequiredKeyRef& ref);
void write_sign_payload(MsgpackWriter& w, const SignPayload& payload);
void write_approval_request(MsgpackWriter& w, const ApprovalRequest& request);
void write_policy_query(MsgpackWriter& w, const PolicyQuery& query);
void write_ping(MsgpackWriter& w, const Ping& ping);
void write_cancel_request(MsgpackWriter& w, const CancelRequest& cancel);
void write_admin_cancel(MsgpackWriter& w, const AdminCancel& cancel);
void write_local_decision(MsgpackWriter& w, const LocalDecision& decision);

void write_decision_source(MsgpackWriter& w, const DecisionSource& source);
void write_returned_signature(MsgpackWriter& w, const ReturnedSignature& signature);
void write_approval_response(MsgpackWriter& w, const ApprovalResponse& response);
void write_ack(MsgpackWriter& w, const Ack& ack);
void write_protocol_error(MsgpackWriter& w, const ProtocolError& error);
void write_pong(MsgpackWriter& w, const Pong& pong);
void write_policy_query_result(MsgpackWriter& w, const PolicyQueryResult& result);
void write_notify_attempt(MsgpackWriter& w, const NotifyAttempt& attempt);
void write_pending_session(MsgpackWriter& w, const PendingSession& session);
void write_local_inbox(MsgpackWriter& w, const LocalInbox& inbox);
void write_approval_host_info(MsgpackWriter& w, const ApprovalHostInfo& info);
void write_signed_harness_decision(MsgpackWriter& w, const SignedHarnessDecision& decision);

// Writes any record above with its write_ function and returns the bytes, or Serialize
// with the writer's first failure.
template <class Record, class WriteFn>
ClientResult<base::Bytes> encode_with(WriteFn write, const Record& record) {
  MsgpackWriter w;
  write(w, record);
  if (w.error()) return std::unexpected(ClientError::serialize(*w.error()));
  return w.take();
}

}  // namespace karvel::protocol
