#pragma once
// UUIDs: 16 bytes in their standard order.

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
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

  // Reads any standard text form, hexadecimal digits in either case: 36 characters with
  // hyphens (8-4-4-4-12), 32 digits, the hyphenated form in braces, or the hyphenated form
  // after the URN prefix "urn:uuid:" (in either case, as URNs are). Fails with what is wrong:
  // "invalid length: expected 32 or 36 characters, found {n}" (in braces or after the prefix
  // "expected 36 characters"), or "invalid character at {i}: expected `-`" / "... expected a
  // hexadecimal digit", i counting from 1 within the form without braces or prefix.
  [[nodiscard]] static std::expected<Uuid, std::string> parse(std::string_view text);
};

}  // namespace karvel::base
