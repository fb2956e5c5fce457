#pragma once
// Phone enrollment material: the enrollment offer and its two carriers (the invite URI and
// the shareable web link), the enrollment selector, and the relay's X25519 public key.
// All of these are pure functions that cannot fail.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.hpp"

namespace karvel::protocol {

// Domain-separation prefix hashed in front of the enrollment selector's input.
inline constexpr std::string_view k_enroll_selector_prefix = "karvel-enroll-selector-v1";

// The offer {r, s} as a two-entry MessagePack map with named keys, in unpadded base64url.
std::string encode_offer(std::string_view r, std::string_view s);

// "karvel://invite?r=...&s=..." with form-urlencoded values.
std::string offer_query(std::string_view r, std::string_view s);

// "https://" + link_host without trailing slashes + "/i/" + encode_offer(r, s).
std::string offer_link_query(std::string_view link_host, std::string_view r, std::string_view s);

// Lower-case hex SHA-256 of the selector prefix followed directly by input.
std::string enroll_selector(base::ByteView input);

// X25519 (RFC 7748) of secret with the base point 9. The internal copy of the secret is
// wiped before returning; the caller's bytes are left alone.
std::array<std::uint8_t, 32> x25519_public_from_secret(const std::array<std::uint8_t, 32>& secret);

// The application/x-www-form-urlencoded byte serializer: A-Z a-z 0-9 * - . _ copied,
// space as '+', every other byte as %XX in upper-case hex.
std::string form_urlencode(std::string_view text);

}  // namespace karvel::protocol
