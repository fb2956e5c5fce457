// Runs every MessagePack reader and every reply decoder over the input. Besides memory errors it
// checks two invariants: a reader that succeeds has read exactly one value (it stops where
// skip_msgpack_value stops) and has given back every depth unit it took.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "base/try.hpp"
#include "msgpack/described.hpp"
#include "protocol/decode.hpp"

namespace {

using namespace karvel::msgpack;
using namespace karvel::protocol;
using karvel::base::ByteView;

// The number of bytes one value takes, or SIZE_MAX when it is not well-formed.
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
    if (result.error().message().empty()) std::abort();
    return;
  }
  if (r.depth_budget() != Reader::k_depth_budget) std::abort();
  // The externally tagged forms take no depth unit for their one-entry map, so they may
  // succeed where the skip runs out of depth; compare positions only when both succeed.
  if (one_value != SIZE_MAX && input.size() - r.remaining() != one_value) std::abort();
}

// A record with an optional field, a trailing field and unknown keys refused.
struct StrictPayload {
  std::string data;
  std::optional<std::string> payload_type;
  std::optional<std::string> display_hash;

  static constexpr std::string_view record_name = "SignPayload";
  static constexpr bool refuse_unknown_fields = true;
  template <class V, class Self>
  static void describe(V& v, Self& self) {
    v.required("data", self.data);
    v.optional("payload_type", self.payload_type, karvel::base::InSequence::required);
    v.optional("display_hash", self.display_hash);
  }
};

[[nodiscard]] DecodeResult<std::string> read_json_text(Reader& r) {
  KARVEL_TRY_ASSIGN(auto v, read_json_value(r));
  return v.dump();
}

[[nodiscard]] DecodeResult<std::string> read_content_as_json(Reader& r) {
  KARVEL_TRY_ASSIGN(auto c, read_msgpack_content(r));
  // Conversion errors are fine; only crashes matter here.
  auto v = read_content_json_value(c);
  (void)read_content_value<DecodedCall>(c);
  (void)read_content_value<SiweFields>(c);
  return v ? v->dump() : std::string("-");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteView input(data, size);
  const std::size_t one = skipped_size(input);
  run(input, one, read_msgpack_string);
  run(input, one, read_msgpack_u8);
  run(input, one, read_msgpack_u64);
  run(input, one, read_msgpack_bool);
  run(input, one, read_msgpack_uuid);
  run(input, one, read_msgpack_datetime);
  run(input, one, read_json_text);
  run(input, one, read_content_as_json);
  run(input, one, read_value<Decision>);
  run(input, one, read_value<SessionState>);
  run(input, one, read_value<std::optional<std::string>>);
  run(input, one, read_value<std::optional<UtcTime>>);
  run(input, one, read_value<DecisionSource>);
  run(input, one, read_value<KeyPublicMaterial>);
  run(input, one, read_value<SignatureIntent>);
  run(input, one, read_value<RequiredKeyRef>);
  run(input, one, read_value<SignPayload>);
  run(input, one, read_value<StrictPayload>);
  run(input, one, read_value<ApprovalResponse>);
  run(input, one, read_value<ReturnedSignature>);
  run(input, one, read_value<ProtocolError>);
  run(input, one, read_value<PolicyQueryResult>);
  run(input, one, read_value<Pong>);
  run(input, one, read_value<SignedHarnessDecision>);
  run(input, one, read_value<LocalInbox>);
  run(input, one, read_value<PendingSession>);
  run(input, one, read_value<std::vector<NotifyAttempt>>);
  run(input, one, read_value<Context>);
  {
    Reader r(input);
    (void)read_json_map_key(r);
  }
  // The decoders the client calls; their results only need to be errors or values.
  (void)decode_ack(input);
  (void)decode_pong(input);
  (void)decode_protocol_error(input);
  (void)decode_policy_query_result(input);
  (void)decode_local_inbox(input);
  (void)decode_host_info(input);
  (void)decode_signed_decision(input);
  (void)decode_approval_reply(0x02, input);
  (void)decode_approval_reply(0x05, input);
  return 0;
}
