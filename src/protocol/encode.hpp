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
ClientResult<base::Bytes> encode_record(const Record& record);

// Records that clients send.
inline constexpr auto encode_approval_request = &encode_record<ApprovalRequest>;
inline constexpr auto encode_ping = &encode_record<Ping>;
inline constexpr auto encode_policy_query = &encode_record<PolicyQuery>;
inline constexpr auto encode_cancel = &encode_record<CancelRequest>;
inline constexpr auto encode_admin_cancel = &encode_record<AdminCancel>;
inline constexpr auto encode_local_decision = &encode_record<LocalDecision>;

// Records that the daemon sends (for stand-ins and tests).
inline constexpr auto encode_approval_response = &encode_record<ApprovalResponse>;
inline constexpr auto encode_ack = &encode_record<Ack>;
inline constexpr auto encode_protocol_error = &encode_record<ProtocolError>;
inline constexpr auto encode_pong = &encode_record<Pong>;
inline constexpr auto encode_policy_query_result = &encode_record<PolicyQueryResult>;
inline constexpr auto encode_local_inbox = &encode_record<LocalInbox>;
inline constexpr auto encode_host_info = &encode_record<ApprovalHostInfo>;
inline constexpr auto encode_signed_decision = &encode_record<SignedHarnessDecision>;

}  // namespace karvel::protocol
