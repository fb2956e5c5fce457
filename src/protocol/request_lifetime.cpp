/*
 * Writes and reads the karvel.lifetime.v1 context entry and tests a deadline against the
 * far-future value. The parser accepts either the bare string or a one-member object whose value
 * is null, and the deadline test compares the whole UtcTime, fraction included.
 */
#include "protocol/request_lifetime.hpp"

namespace karvel::protocol {

void insert_lifetime_until_decided(Context& context) {
  context[std::string(k_lifetime_key)] = std::string(k_until_decided);
}

std::expected<bool, std::string> parse_request_lifetime(const Context& context) {
  const auto it = context.find(std::string(k_lifetime_key));
  if (it == context.end()) return false;
  const base::JsonValue& value = it->second;
  if (value.is_string() && value.get_ref<const std::string&>() == k_until_decided) return true;
  // The object form counts only with exactly one member, so {"until_decided": null, "x": 1} fails
  // with the invalid-value text.
  if (value.is_object() && value.size() == 1) {
    const auto member = value.begin();
    if (member.key() == k_until_decided && member->is_null()) return true;
  }
  return std::unexpected(std::string("invalid karvel.lifetime.v1"));
}

bool is_far_future_deadline(base::UtcTime t) {
  return t == k_far_future_deadline;
}

}  // namespace karvel::protocol
