#pragma once
// The JSON value model: null, boolean, unsigned 64-bit integer, negative signed 64-bit
// integer, 64-bit float, string, array, and object with unique keys kept in insertion order.
//
// nlohmann's ordered_json holds the values. Invariant kept by every producer in this
// project: a non-negative integer is stored as number_unsigned, a negative one as
// number_integer. Parsing and writing JSON text is done by our own code (exact texts).

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace karvel::base {

using JsonValue = nlohmann::ordered_json;

// Builds a JSON object from members read in order: a repeated key keeps the position of its
// first occurrence and takes its last value, in time linear in the number of members
// (ordered_json's own insert searches linearly).
class JsonObjectBuilder {
 public:
  void set(std::string key, JsonValue value);
  JsonValue finish() &&;

 private:
  std::vector<std::pair<std::string, JsonValue>> m_members;
  std::unordered_map<std::string, std::size_t> m_index;  // built once the object grows
};

}  // namespace karvel::base
