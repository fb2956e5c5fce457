#pragma once
// Decoders of the daemon's reply payloads (the frame bytes after the type byte). Each reads
// one record with a fresh MsgpackReader; bytes after the record are ignored. A reading
// failure becomes ClientError Deserialize carrying the reader's message.

#include <cstdint>

#include "base/bytes.hpp"
#include "protocol/client_error.hpp"
#include "protocol/records.hpp"

namespace karvel::protocol {

// Frame type 0x04.
ClientResult<Ack> decode_ack(base::ByteView payload);
// Frame type 0x21.
ClientResult<Pong> decode_pong(base::ByteView payload);
// Frame type 0x05.
ClientResult<ProtocolError> decode_protocol_error(base::ByteView payload);
// Frame type 0x11.
ClientResult<PolicyQueryResult> decode_policy_query_result(base::ByteView payload);
// Frame type 0x34.
ClientResult<LocalInbox> decode_local_inbox(base::ByteView payload);
// Frame type 0x37.
ClientResult<ApprovalHostInfo> decode_host_info(base::ByteView payload);
// Frame type 0x38.
ClientResult<SignedHarnessDecision> decode_signed_decision(base::ByteView payload);

// The answer to an approval request: type 0x02 gives the ApprovalResponse; type 0x05 is
// read as a ProtocolError and fails with Protocol("{error_code}: {message}"); any other
// type fails with Protocol("unexpected message type 0x{:02x} while waiting for
// ApprovalResponse") without looking at the payload.
ClientResult<ApprovalResponse> decode_approval_reply(std::uint8_t type, base::ByteView payload);

// The Protocol error a daemon refusal stands for: "{error_code}: {message}", the error
// code by its variant name ("UnknownRequest: gone").
ClientError refusal_error(const ProtocolError& refusal);

}  // namespace karvel::protocol
