#pragma once
// Reading SignatureIntent, internally tagged by "kind", and the two records that live only
// inside it (DecodedCall, SiweFields), which are read from buffered content.

#include <optional>

#include "msgpack/reader.hpp"
#include "protocol/buffered_content.hpp"
#include "protocol/records.hpp"

namespace karvel::protocol {

// One SignatureIntent; the whole value is read before its fields are looked at.
msgpack::DecodeResult<SignatureIntent> decode_signature_intent(msgpack::MsgpackReader& r);
// nil gives nullopt; anything else is read by decode_signature_intent.
msgpack::DecodeResult<std::optional<SignatureIntent>> decode_optional_intent(
    msgpack::MsgpackReader& r);

// A DecodedCall from a buffered map or sequence ("struct DecodedCall").
msgpack::DecodeResult<DecodedCall> read_decoded_call(const Content& c);
// SiweFields from a buffered map or sequence ("struct SiweFields").
msgpack::DecodeResult<SiweFields> read_siwe_fields(const Content& c);

}  // namespace karvel::protocol
