#pragma once
// Reading RequiredKeyRef and SignPayload, the key and bytes of a phone-held signature.

#include <optional>

#include "msgpack/reader.hpp"
#include "protocol/records.hpp"

namespace karvel::protocol {

// Map or array of 3 (hint as nil when absent); "struct RequiredKeyRef".
msgpack::DecodeResult<RequiredKeyRef> read_required_key_ref(msgpack::MsgpackReader& r);
// Map or array of 3 texts; "struct SignPayload".
msgpack::DecodeResult<SignPayload> read_sign_payload(msgpack::MsgpackReader& r);

// nil gives nullopt; anything else is read by read_required_key_ref.
msgpack::DecodeResult<std::optional<RequiredKeyRef>> decode_optional_required_key_ref(
    msgpack::MsgpackReader& r);
// nil gives nullopt; anything else is read by read_sign_payload.
msgpack::DecodeResult<std::optional<SignPayload>> decode_optional_sign_payload(
    msgpack::MsgpackReader& r);

}  // namespace karvel::protocol
