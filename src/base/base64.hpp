#pragma once
// Base64 in the two alphabets of RFC 4648: standard with padding, URL-safe without.

#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"

namespace karvel::base {

// Standard alphabet (+/) with '=' padding.
std::string base64_encode(ByteView bytes);
// URL-safe alphabet (-_) without padding.
std::string base64url_encode(ByteView bytes);

// Strict standard decoding: padding required, no whitespace, unused trailing bits must be zero.
// Returns nullopt on any deviation.
std::optional<Bytes> base64_decode(std::string_view text);
// Strict URL-safe decoding: no padding, no whitespace, unused trailing bits must be zero.
std::optional<Bytes> base64url_decode(std::string_view text);

}  // namespace karvel::base
