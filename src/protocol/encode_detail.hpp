#pragma once
// Small helpers shared by the record writers.

#include <optional>
#include <string>
#include <vector>

#include "msgpack/writer.hpp"

namespace karvel::protocol::detail {

// The text, or nil when absent.
inline void write_opt_str(msgpack::MsgpackWriter& w, const std::optional<std::string>& value) {
  if (value) {
    w.write_str(*value);
  } else {
    w.write_nil();
  }
}

// A list of texts as an array.
inline void write_str_list(msgpack::MsgpackWriter& w, const std::vector<std::string>& items) {
  w.write_array_header(items.size());
  for (const auto& item : items) w.write_str(item);
}

}  // namespace karvel::protocol::detail
