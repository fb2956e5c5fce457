#pragma once
// Ed25519: the two verification rules the system uses, key derivation and signing.
//
// Strict verification (libsodium's) refuses a non-canonical S, a small-order R or public
// key and a key that does not decode; it is the rule for anything a peer could forge
// against a configured key. The plain RFC 8032 rule only asks for a decodable key, a
// canonical S and the cofactorless equation; it is used where the system asks for the
// ordinary check.

#include <array>
#include <cstdint>

#include "base/bytes.hpp"

namespace karvel::crypto {

using Ed25519PublicKey = std::array<std::uint8_t, 32>;
using Ed25519Seed = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;

// True when signature (64 bytes) is a valid strict Ed25519 signature of message by
// public_key (32 bytes). False for any other size or any failure.
bool ed25519_verify_strict(base::ByteView public_key, base::ByteView message,
                           base::ByteView signature);

// True when signature passes the plain RFC 8032 check: the key decodes to a curve point,
// S is canonical and R == [S]B - [h]A. Small-order keys and R are not refused. False for
// any other size or any failure.
bool ed25519_verify_rfc8032(base::ByteView public_key, base::ByteView message,
                            base::ByteView signature);

// True when key is 32 bytes naming a point of the curve (RFC 8032 section 5.1.3): y below
// 2^255 - 19 with an x on the curve, x = 0 refused with the sign bit set. Small-order
// points and points outside the prime-order subgroup pass.
bool is_ed25519_point(base::ByteView key);

// The public key of a 32-byte seed. Never fails.
Ed25519PublicKey ed25519_public_key_from_seed(const Ed25519Seed& seed);

// The deterministic signature of message by the key of seed. Never fails. The expanded
// secret key is wiped before returning.
Ed25519Signature ed25519_sign(const Ed25519Seed& seed, base::ByteView message);

}  // namespace karvel::crypto
