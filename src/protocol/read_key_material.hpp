#pragma once
// Reading KeyPublicMaterial, internally tagged by "kind": a map holding "kind" anywhere
// beside the variant's fields, or an array whose first element is the variant.

#include "msgpack/reader.hpp"
#include "protocol/records.hpp"

namespace karvel::protocol {

// One KeyPublicMaterial; the whole value is read before its fields are looked at.
msgpack::DecodeResult<KeyPublicMaterial> decode_key_public_material(msgpack::MsgpackReader& r);

}  // namespace karvel::protocol
