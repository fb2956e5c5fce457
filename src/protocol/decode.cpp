/*
 * Turns reply payloads into records. decode_record reads one Record with msgpack::read_value from
 * a fresh reader and maps a failure to a Deserialize error carrying the reader's message.
 * decode_approval_reply and refusal_error turn daemon refusals into Protocol errors.
 */
#include "protocol/decode.hpp"

#include <fmt/format.h>

#include "msgpack/described.hpp"
#include "protocol/frame.hpp"

namespace karvel::protocol {

template <class Record>
ClientResult<Record> decode_record(base::ByteView payload) {
  msgpack::Reader reader(payload);
  auto record = msgpack::read_value<Record>(reader);
  if (!record) return std::unexpected(ClientError::deserialize(record.error().message()));
  return std::move(*record);
}

// Explicit instantiations for the records listed here; ApprovalResponse is instantiated through
// its use in decode_approval_reply.
template ClientResult<Ack> decode_record(base::ByteView);
template ClientResult<Pong> decode_record(base::ByteView);
template ClientResult<ProtocolError> decode_record(base::ByteView);
template ClientResult<PolicyQueryResult> decode_record(base::ByteView);
template ClientResult<LocalInbox> decode_record(base::ByteView);
template ClientResult<ApprovalHostInfo> decode_record(base::ByteView);
template ClientResult<SignedHarnessDecision> decode_record(base::ByteView);

ClientResult<ApprovalResponse> decode_approval_reply(std::uint8_t type, base::ByteView payload) {
  if (type == k_msg_approval_response) return decode_record<ApprovalResponse>(payload);
  if (type == k_msg_protocol_error) {
    auto refusal = decode_protocol_error(payload);
    // A refusal whose payload cannot be decoded returns that Deserialize error instead of a
    // refusal text.
    if (!refusal) return std::unexpected(std::move(refusal).error());
    return std::unexpected(refusal_error(*refusal));
  }
  return std::unexpected(ClientError::protocol(
      fmt::format("unexpected message type 0x{:02x} while waiting for ApprovalResponse", type)));
}

ClientError refusal_error(const ProtocolError& refusal) {
  // The daemon's error code is shown by its variant name before the message, as in UnknownRequest:
  // gone.
  return ClientError::protocol(
      fmt::format("{}: {}", variant_name(refusal.error_code), refusal.message));
}

}  // namespace karvel::protocol
