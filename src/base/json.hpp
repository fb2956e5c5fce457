#pragma once
// The JSON value model: null, boolean, unsigned 64-bit integer, negative signed 64-bit
// integer, 64-bit float, string, array, and object with unique keys kept in insertion order.
//
// nlohmann's ordered_json holds the values. Invariant kept by every producer in this
// project: a non-negative integer is stored as number_unsigned, a negative one as
// number_integer. Parsing and writing JSON text is done by our own code (exact texts).

#include <nlohmann/json.hpp>

namespace karvel::base {

using JsonValue = nlohmann::ordered_json;

}  // namespace karvel::base
