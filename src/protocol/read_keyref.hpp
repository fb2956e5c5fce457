#pragma once
// Reading RequiredKeyRef and SignPayload, the key and bytes of a phone-held signature.

#include <optional>

#include "protocol/msgpack_reader.hpp"
#include "protocol/records.hpp"

namespace karvel::protocol {

// Map or array of 3 (hint as nil when absent); "struct RequiredKeyRef".
DecodeResult<RequiredKeyRef> read_required_key_ref(MsgpackReader& r);
// Map or array of 3 texts; "struct SignPayload".
DecodeResult<SignPayload> read_sign_payload(MsgpackReader& r);

// nil gives nullopt; anything else is read by read_required_key_ref.
DecodeResult<std::optional<RequiredKeyRef>> decode_optional_required_key_ref(MsgpackReader& r);
// nil gives nullopt; anything else is read by read_sign_payload.
DecodeResult<std::optional<SignPayload>> decode_optional_sign_payload(MsgpackReader& r);

}  // namespace karvel::protocol
