// Runs every MessagePack reader and every reply decoder over the input. Besides memory errors it
// checks two invariants: a reader that succeeds has read exactly one value (it stops where
// skip_msgpack_value stops) and has given back every depth unit it took.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "base/try.hpp"
#include "msgpack/reader.hpp"
#include "msgpack/record.hpp"
#include "protocol/buffered_content.hpp"
#include "protocol/decode.hpp"
#include "protocol/read_decision_source.hpp"
#include "protocol/read_enums.hpp"
#include "protocol/read_inbox.hpp"
#include "protocol/read_intent.hpp"
#include "protocol/read_key_material.hpp"
#include "protocol/read_keyref.hpp"
#include "protocol/read_replies.hpp"

namespace {

using namespace karvel::msgpack;
using namespace karvel::protocol;
using karvel::base::ByteView;

// The number of bytes one value takes, or SIZE_MAX when it is not well-formed.
std::size_t skipped_size(ByteView input) {
  MsgpackReader r(input);
  if (!skip_msgpack_value(r)) return SIZE_MAX;
  return input.size() - r.remaining();
}

template <class F>
void run(ByteView input, std::size_t one_value, F reader) {
  MsgpackReader r(input);
  auto result = reader(r);
  if (!result) {
    if (result.error().message().empty()) std::abort();
    return;
  }
  if (r.depth_budget() != MsgpackReader::k_depth_budget) std::abort();
  // The externally tagged forms take no depth unit for their one-entry map, so they may
  // succeed where the skip runs out of depth; compare positions only when both succeed.
  if (one_value != SIZE_MAX && input.size() - r.remaining() != one_value) std::abort();
}

constexpr RecordSpec<SignPayload, 3> k_strict_payload{
    "struct SignPayload",
    {{{"data", set_member<&SignPayload::data, read_msgpack_string>},
      {"payload_type", set_member<&SignPayload::payload_type, read_msgpack_string>,
       Presence::Optional},
      {"display_hash", set_member<&SignPayload::display_hash, read_msgpack_string>,
       Presence::Trailing}}},
    true};

DecodeResult<SignPayload> read_strict_payload(MsgpackReader& r) {
  return read_record(r, k_strict_payload);
}

DecodeResult<std::string> read_json_text(MsgpackReader& r) {
  KARVEL_TRY_ASSIGN(auto v, read_json_value(r));
  return v.dump();
}

DecodeResult<std::string> read_content_as_json(MsgpackReader& r) {
  KARVEL_TRY_ASSIGN(auto c, read_msgpack_content(r));
  // Conversion errors are fine; only crashes matter here.
  auto v = read_content_json_value(c);
  (void)read_decoded_call(c);
  (void)read_siwe_fields(c);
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
  run(input, one, read_decision);
  run(input, one, read_session_state);
  run(input, one, decode_optional_text);
  run(input, one, decode_optional_time);
  run(input, one, read_decision_source);
  run(input, one, decode_key_public_material);
  run(input, one, decode_signature_intent);
  run(input, one, read_required_key_ref);
  run(input, one, read_sign_payload);
  run(input, one, read_strict_payload);
  run(input, one, read_approval_response);
  run(input, one, read_returned_signature);
  run(input, one, read_protocol_error);
  run(input, one, read_policy_query_result);
  run(input, one, read_pong);
  run(input, one, read_signed_harness_decision);
  run(input, one, read_local_inbox);
  run(input, one, read_pending_session);
  run(input, one, read_notify_attempts);
  run(input, one, read_context_map);
  {
    MsgpackReader r(input);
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
