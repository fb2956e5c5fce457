#pragma once
// UUIDs: 16 bytes in their standard order.

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace karvel::base {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  auto operator<=>(const Uuid&) const = default;

  // "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" in lower case.
  std::string to_string() const;
  // The version nibble (7 for a time-ordered identifier).
  unsigned version() const { return bytes[6] >> 4; }

  // Accepts the hyphenated form and the 32-digit simple form, either case.
  // Returns nullopt on anything else.
  static std::optional<Uuid> parse(std::string_view text);
};

}  // namespace karvel::base
