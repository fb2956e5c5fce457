/*
 * Converts a Uuid between its 16 bytes and text. to_string hex-encodes the bytes and places
 * hyphens at 8-4-4-4-12. parse strips an optional case-insensitive "urn:uuid:" prefix or a pair of
 * braces, checks the length allowed for that form, then reads hex digits two per byte, skipping
 * the four hyphen positions.
 */
#include "base/uuid.hpp"

#include <fmt/format.h>

#include "base/hex.hpp"

namespace karvel::base {
namespace {

constexpr std::string_view k_urn_prefix = "urn:uuid:";

bool has_urn_prefix(std::string_view text) {
  if (text.size() < k_urn_prefix.size()) return false;
  for (std::size_t i = 0; i < k_urn_prefix.size(); ++i) {
    char c = text[i];
    // Only text's letters are lowered, since the prefix constant is already lower case.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != k_urn_prefix[i]) return false;
  }
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string Uuid::to_string() const {
  std::string h = hex_encode(bytes);
  return h.substr(0, 8) + '-' + h.substr(8, 4) + '-' + h.substr(12, 4) + '-' + h.substr(16, 4) +
         '-' + h.substr(20);
}

std::expected<Uuid, std::string> Uuid::parse(std::string_view text) {
  std::string_view core = text;
  if (has_urn_prefix(core)) {
    core.remove_prefix(k_urn_prefix.size());
  } else if (core.size() == 38 && core.front() == '{' && core.back() == '}') {
    core = core.substr(1, 36);
  }
  // The simple form stands alone; braces and the prefix go with the hyphenated form only.
  const bool simple_allowed = core.size() == text.size();
  if (core.size() != 36 && (!simple_allowed || core.size() != 32)) {
    return std::unexpected(fmt::format("invalid length: expected {} characters, found {}",
                                       simple_allowed ? "32 or 36" : "36", core.size()));
  }
  const bool hyphenated = core.size() == 36;
  Uuid id;
  std::size_t nibble = 0;
  for (std::size_t i = 0; i < core.size(); ++i) {
    const bool hyphen_place = hyphenated && (i == 8 || i == 13 || i == 18 || i == 23);
    if (hyphen_place) {
      if (core[i] == '-') continue;
      // i + 1 is the 1-based position within core, after the braces or prefix.
      return std::unexpected(fmt::format("invalid character at {}: expected `-`", i + 1));
    }
    const int value = hex_value(core[i]);
    if (value < 0) {
      return std::unexpected(
          fmt::format("invalid character at {}: expected a hexadecimal digit", i + 1));
    }
    // nibble counts digits only. An even nibble fills the high half of the zero-initialised byte;
    // for example, "ab" gives 0xA0 | 0x0B = 0xAB.
    id.bytes[nibble / 2] |= static_cast<std::uint8_t>(nibble % 2 == 0 ? value << 4 : value);
    ++nibble;
  }
  return id;
}

}  // namespace karvel::base
