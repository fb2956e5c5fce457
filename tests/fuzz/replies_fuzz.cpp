// Feeds arbitrary bytes to every reader and decoder of the daemon's replies. Besides memory
// errors it checks that
// - a record reader that succeeds has read exactly one value (it stops where
//   skip_msgpack_value stops) and has given back every depth unit it took;
// - a decoder fails with Deserialize only (decode_approval_reply: Protocol for 0x05 and
//   other types), and a decoded record reads back unchanged after the library's writer
//   wrote it.
// The first input byte picks the frame type for decode_approval_reply; every reader sees
// the rest.

#include <cstdint>
#include <cstdlib>

#include "msgpack/described.hpp"
#include "protocol/decode.hpp"
#include "protocol/encode.hpp"

namespace {

using namespace karvel::msgpack;
using namespace karvel::protocol;
using karvel::base::ByteView;

void require(bool ok) {
  if (!ok) std::abort();
}

std::size_t skipped_size(ByteView input) {
  Reader r(input);
  if (!skip_msgpack_value(r)) return SIZE_MAX;
  return input.size() - r.remaining();
}

template <class F>
void run(ByteView input, std::size_t one_value, F reader) {
  Reader r(input);
  auto result = reader(r);
  if (!result) {
    require(!result.error().message().empty());
    return;
  }
  require(r.depth_budget() == Reader::k_depth_budget);
  // A one-entry enumeration map takes no depth unit, so a reader may succeed where the skip
  // runs out of depth; compare positions only when both succeed.
  if (one_value != SIZE_MAX) require(input.size() - r.remaining() == one_value);
}

template <class Record, class Encode, class Decode>
void round_trip(const ClientResult<Record>& decoded, Encode encode, Decode decode) {
  if (!decoded) {
    require(decoded.error().kind() == ClientError::Kind::Deserialize);
    return;
  }
  auto bytes = encode(*decoded);
  require(bytes.has_value());
  auto again = decode(*bytes);
  require(again.has_value() && *again == *decoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t type = data[0];
  const ByteView input(data + 1, size - 1);

  const std::size_t one = skipped_size(input);
  run(input, one, read_value<ApprovalResponse>);
  run(input, one, read_value<ReturnedSignature>);
  run(input, one, read_value<ProtocolError>);
  run(input, one, read_value<PolicyQueryResult>);
  run(input, one, read_value<Ack>);
  run(input, one, read_value<ApprovalHostInfo>);
  run(input, one, read_value<Pong>);
  run(input, one, read_value<SignedHarnessDecision>);
  run(input, one, read_value<LocalInbox>);
  run(input, one, read_value<PendingSession>);
  run(input, one, read_value<NotifyAttempt>);
  run(input, one, read_value<std::vector<PendingSession>>);
  run(input, one, read_value<std::vector<NotifyAttempt>>);
  run(input, one, read_value<Context>);

  auto reply = [](ByteView p) { return decode_approval_reply(0x02, p); };
  round_trip(decode_ack(input), encode_ack, decode_ack);
  round_trip(decode_pong(input), encode_pong, decode_pong);
  round_trip(decode_protocol_error(input), encode_protocol_error, decode_protocol_error);
  round_trip(decode_policy_query_result(input), encode_policy_query_result,
             decode_policy_query_result);
  round_trip(decode_local_inbox(input), encode_local_inbox, decode_local_inbox);
  round_trip(decode_host_info(input), encode_host_info, decode_host_info);
  round_trip(decode_signed_decision(input), encode_signed_decision, decode_signed_decision);
  round_trip(reply(input), encode_approval_response, reply);

  auto any = decode_approval_reply(type, input);
  if (any) require(type == 0x02);
  if (!any && type == 0x05) {
    const auto kind = any.error().kind();
    require(kind == ClientError::Kind::Protocol || kind == ClientError::Kind::Deserialize);
  }
  if (!any && type != 0x02 && type != 0x05)
    require(any.error().kind() == ClientError::Kind::Protocol);
  return 0;
}
