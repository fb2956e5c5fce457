#include "protocol/decode.hpp"

#include <fmt/format.h>

#include "msgpack/reader.hpp"
#include "protocol/frame.hpp"
#include "protocol/read_inbox.hpp"
#include "protocol/read_replies.hpp"

namespace karvel::protocol {

using msgpack::DecodeResult;
using msgpack::MsgpackReader;
namespace {

// One reader over the payload, one record; trailing bytes are not looked at.
template <class T>
ClientResult<T> decode_with(base::ByteView payload, DecodeResult<T> (*read)(MsgpackReader&)) {
  MsgpackReader reader(payload);
  auto record = read(reader);
  if (!record) return std::unexpected(ClientError::deserialize(record.error().message()));
  return std::move(*record);
}

}  // namespace

ClientResult<Ack> decode_ack(base::ByteView payload) {
  return decode_with(payload, read_ack);
}

ClientResult<Pong> decode_pong(base::ByteView payload) {
  return decode_with(payload, read_pong);
}

ClientResult<ProtocolError> decode_protocol_error(base::ByteView payload) {
  return decode_with(payload, read_protocol_error);
}

ClientResult<PolicyQueryResult> decode_policy_query_result(base::ByteView payload) {
  return decode_with(payload, read_policy_query_result);
}

ClientResult<LocalInbox> decode_local_inbox(base::ByteView payload) {
  return decode_with(payload, read_local_inbox);
}

ClientResult<ApprovalHostInfo> decode_host_info(base::ByteView payload) {
  return decode_with(payload, read_approval_host_info);
}

ClientResult<SignedHarnessDecision> decode_signed_decision(base::ByteView payload) {
  return decode_with(payload, read_signed_harness_decision);
}

ClientResult<ApprovalResponse> decode_approval_reply(std::uint8_t type, base::ByteView payload) {
  if (type == k_msg_approval_response) return decode_with(payload, read_approval_response);
  if (type == k_msg_protocol_error) {
    auto refusal = decode_protocol_error(payload);
    if (!refusal) return std::unexpected(std::move(refusal).error());
    return std::unexpected(refusal_error(*refusal));
  }
  return std::unexpected(ClientError::protocol(
      fmt::format("unexpected message type 0x{:02x} while waiting for ApprovalResponse", type)));
}

ClientError refusal_error(const ProtocolError& refusal) {
  return ClientError::protocol(
      fmt::format("{}: {}", variant_name(refusal.error_code), refusal.message));
}

}  // namespace karvel::protocol
