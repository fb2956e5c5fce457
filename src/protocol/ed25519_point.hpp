#pragma once
// Decoding check for compressed Edwards25519 points (RFC 8032, section 5.1.3).
//
// This asks only whether 32 bytes name a point of the curve. Unlike libsodium's validity
// check it accepts points of small order and points outside the prime-order subgroup
// (32 zero bytes, the point (sqrt(-1), 0), passes); strict signature verification refuses
// those separately.

#include "base/bytes.hpp"

namespace karvel::protocol {

// True when key is 32 bytes whose y coordinate (the low 255 bits, little-endian) is below
// 2^255 - 19 and admits an x on the curve, with x = 0 refused when the sign bit is set.
bool is_ed25519_point(base::ByteView key);

}  // namespace karvel::protocol
