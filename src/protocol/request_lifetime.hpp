#pragma once
// The request lifetime extension: a request that asks to stay open until it is decided.
// A signed approval of such a request must expire at the far-future deadline, and no other
// signed approval may.

#include <expected>
#include <string>
#include <string_view>

#include "base/time.hpp"
#include "protocol/records.hpp"

namespace karvel::protocol {

// Context key of the extension.
inline constexpr std::string_view k_lifetime_key = "karvel.lifetime.v1";
// The one value it takes.
inline constexpr std::string_view k_until_decided = "until_decided";
// The far-future deadline, 9999-12-31T23:59:59Z.
inline constexpr base::UtcTime k_far_future_deadline{253402300799, 0};

// Puts karvel.lifetime.v1 = "until_decided" into context, replacing any earlier value.
void insert_lifetime_until_decided(Context& context);

// True when context asks for until_decided ("until_decided" or {"until_decided": null}),
// false when the key is absent; any other value fails with "invalid karvel.lifetime.v1".
[[nodiscard]] std::expected<bool, std::string> parse_request_lifetime(const Context& context);

// True exactly for 9999-12-31T23:59:59Z with no fraction.
bool is_far_future_deadline(base::UtcTime t);

}  // namespace karvel::protocol
