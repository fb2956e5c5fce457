#pragma once
// The OpenPGP v4 detached signature around an Ed25519 signature made elsewhere: the digest
// the signer signs, the signature packet, ASCII armour and the GnuPG SIG_CREATED status line.
//
// No private key is held here; the key's v4 fingerprint is taken as given, never derived.
// Every builder returns a fresh buffer and keeps no state.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "crypto/ed25519.hpp"

namespace karvel::git_gpg {

using base::Bytes;
using base::ByteView;

// The digest algorithm of the signature. The member order fixes the OpenPGP id (8, 10).
enum class HashAlgo : std::uint8_t { Sha256, Sha512 };

// The OpenPGP hash algorithm id: 8 for SHA-256, 10 for SHA-512.
constexpr std::uint8_t hash_algo_id(HashAlgo algo) {
  return static_cast<std::uint8_t>(8 + 2 * static_cast<std::uint8_t>(algo));
}

using Fingerprint = std::array<std::uint8_t, 20>;
using crypto::Ed25519Signature;

// What every builder below takes.
struct SignatureParams {
  Fingerprint fingerprint{};        // the signing key's v4 fingerprint
  std::uint32_t creation_time = 0;  // seconds since the Unix epoch
  HashAlgo hash = HashAlgo::Sha512;
};

// "sha256"/"8" or "sha512"/"10", ASCII case folded, surrounding Unicode white space ignored;
// anything else gives nullopt.
[[nodiscard]] std::optional<HashAlgo> parse_hash_algo(std::string_view text);

// SHA-256 (32 bytes) or SHA-512 (64 bytes) of data.
Bytes hash_with_algo(HashAlgo algo, ByteView data);

// The 35-byte hashed part: version, type 0x00, algorithm 22, hash id, and the hashed
// subpackets creation time (2) and issuer fingerprint (33).
std::array<std::uint8_t, 35> hashed_signature_part(const SignatureParams& params);

// The digest the signer signs: hash(data || hashed part || 04 FF || 00 00 00 23).
Bytes signature_digest(const SignatureParams& params, ByteView data);

// Appends the MPI of value (a big-endian number): a 16-bit bit count, then the bytes from
// the first non-zero one. Zero is 00 00 alone.
void encode_mpi(Bytes& out, ByteView value);

// The new-format packet header for tag and body length: 2, 3 or 6 bytes.
Bytes openpgp_packet_header(std::uint8_t tag, std::uint32_t body_length);

// The signature packet (tag 2) for the digest and the Ed25519 signature r || s.
Bytes signature_packet(const SignatureParams& params, ByteView digest,
                       const Ed25519Signature& signature);

// The CRC-24 of RFC 4880 over data (register starts at 0xB704CE).
std::uint32_t crc24(ByteView data);

// ASCII armour: BEGIN line, an empty line, base64 in lines of 64, "=" and the CRC-24, END line.
std::string armor(std::string_view label, ByteView data);

// The armoured "PGP SIGNATURE" over data; params and data must be those whose digest was
// signed.
std::string armored_signature(const SignatureParams& params, ByteView data,
                              const Ed25519Signature& signature);

// The status line "[GNUPG:] SIG_CREATED D 22 {hash id} 00 {time} {fingerprint}\n".
std::string sig_created_line(std::uint8_t hash_id, std::uint32_t creation_time,
                             std::string_view fingerprint_text);

// Writes the status line to status_fd when one is given. The descriptor is borrowed; an
// interrupted write is retried, any other failure or a write of nothing ends the attempt
// silently.
void write_sig_created(std::optional<std::int32_t> status_fd, std::uint8_t hash_id,
                       std::uint32_t creation_time, std::string_view fingerprint_text);

}  // namespace karvel::git_gpg
