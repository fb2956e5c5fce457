#pragma once
// Reading DecisionSource, an externally tagged enumeration: a unit variant is its bare name
// or index (or a one-entry map from it to nil); a struct variant is a one-entry map from its
// name or index to the variant's fields in map or array form.

#include <optional>

#include "msgpack/reader.hpp"
#include "protocol/records.hpp"

namespace karvel::protocol {

// One DecisionSource. A map of another entry count fails with "array had incorrect length,
// expected {count}"; a struct variant named bare with "invalid type: unit variant, expected
// struct variant"; a unit variant's map value other than nil with WrongMarker.
msgpack::DecodeResult<DecisionSource> read_decision_source(msgpack::MsgpackReader& r);

// nil gives nullopt; anything else is read by read_decision_source.
msgpack::DecodeResult<std::optional<DecisionSource>> decode_optional_decision_source(
    msgpack::MsgpackReader& r);

}  // namespace karvel::protocol
