/*
 * Reads RequiredKeyRef and SignPayload from the MessagePack stream with record tables, and wraps
 * each in a nil-aware optional reader that the PendingSession table in read_inbox.cpp uses.
 */
#include "protocol/read_keyref.hpp"

#include "msgpack/record.hpp"
#include "protocol/read_enums.hpp"
#include "protocol/read_key_material.hpp"

namespace karvel::protocol {

using msgpack::DecodeResult;
using msgpack::MsgpackReader;
using msgpack::Presence;
using msgpack::read_msgpack_string;
using msgpack::read_optional;
using msgpack::read_record;
using msgpack::RecordSpec;
using msgpack::set_member;

namespace {

// public_material goes through decode_key_public_material and its tagged form. hint, marked
// Presence::Optional, may be missing from a map.
constexpr RecordSpec<RequiredKeyRef, 3> k_required_key_ref{
    "struct RequiredKeyRef",
    {{{"algorithm", set_member<&RequiredKeyRef::algorithm, read_key_algorithm>},
      {"public_material", set_member<&RequiredKeyRef::public_material, decode_key_public_material>},
      {"hint", set_member<&RequiredKeyRef::hint, decode_optional_text>, Presence::Optional}}}};

// No row here carries a Presence mark.
constexpr RecordSpec<SignPayload, 3> k_sign_payload{
    "struct SignPayload",
    {{{"data", set_member<&SignPayload::data, read_msgpack_string>},
      {"payload_type", set_member<&SignPayload::payload_type, read_msgpack_string>},
      {"display_hash", set_member<&SignPayload::display_hash, read_msgpack_string>}}}};

}  // namespace

DecodeResult<RequiredKeyRef> read_required_key_ref(MsgpackReader& r) {
  return read_record(r, k_required_key_ref);
}

DecodeResult<SignPayload> read_sign_payload(MsgpackReader& r) {
  return read_record(r, k_sign_payload);
}

// The required_key_ref row of k_pending_session uses this reader, and the sign_payload row uses
// the one below.
DecodeResult<std::optional<RequiredKeyRef>> decode_optional_required_key_ref(MsgpackReader& r) {
  return read_optional<read_required_key_ref>(r);
}

DecodeResult<std::optional<SignPayload>> decode_optional_sign_payload(MsgpackReader& r) {
  return read_optional<read_sign_payload>(r);
}

}  // namespace karvel::protocol
