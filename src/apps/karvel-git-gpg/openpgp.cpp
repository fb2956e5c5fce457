/*
 * Builds an OpenPGP v4 detached signature around an Ed25519 signature made elsewhere.
 * hashed_signature_part lays out 35 bytes that both the digest and the packet share.
 * signature_digest hashes the data, those bytes and a six-byte trailer. signature_packet repeats
 * the same bytes and adds the issuer key id, the digest's first two bytes and the two MPIs, behind
 * a packet header. armored_signature recomputes the digest, builds the packet and armours it, so
 * the params given when signing and when building must match.
 */
#include "apps/karvel-git-gpg/openpgp.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/base64.hpp"
#include "base/endian.hpp"
#include "base/utf8.hpp"
#include "crypto/sha.hpp"
#include "sys/file.hpp"

namespace karvel::git_gpg {
namespace {

constexpr std::uint8_t k_signature_version = 4;
constexpr std::uint8_t k_binary_document = 0x00;
// 22 is the OpenPGP algorithm id for EdDSA; it also appears in the SIG_CREATED line.
constexpr std::uint8_t k_eddsa = 22;
constexpr std::uint8_t k_subpacket_creation_time = 2;
constexpr std::uint8_t k_subpacket_issuer_key_id = 16;
constexpr std::uint8_t k_subpacket_issuer_fingerprint = 33;
constexpr std::uint8_t k_signature_tag = 2;
// The number of base64 characters per armour line.
constexpr std::size_t k_armor_line = 64;

// Hashes in the order OpenPGP v4 requires: data, then the hashed part, then 04 FF and the hashed
// part's length as 4 big-endian bytes. For the fixed 35-byte part the trailer is 04 FF 00 00 00
// 23. It is a template so SHA-256 and SHA-512 share the layout.
template <class Hasher>
Bytes digest_with(const std::array<std::uint8_t, 35>& hashed, ByteView data) {
  std::array<std::uint8_t, 6> trailer{0x04, 0xFF};
  base::store_be(trailer.data() + 2, static_cast<std::uint32_t>(hashed.size()));
  Hasher h;
  h.update(data);
  h.update(hashed);
  h.update(trailer);
  const auto digest = h.finish();
  return Bytes(digest.begin(), digest.end());
}

}  // namespace

// Only A to Z are folded. Other bytes stay as they are, so non-ASCII text never matches. "  SHA512
// " trims and folds to "sha512" and gives Sha512; text that trims to nothing gives nullopt.
std::optional<HashAlgo> parse_hash_algo(std::string_view text) {
  std::string name(base::trim_unicode_white_space(text));
  if (name.empty()) return std::nullopt;
  std::transform(name.begin(), name.end(), name.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  if (name == "sha256" || name == "8") return HashAlgo::Sha256;
  if (name == "sha512" || name == "10") return HashAlgo::Sha512;
  return std::nullopt;
}

// Anything other than Sha256 takes the SHA-512 branch; the enum has only these two members.
Bytes hash_with_algo(HashAlgo algo, ByteView data) {
  if (algo == HashAlgo::Sha256) {
    const auto d = crypto::sha256(data);
    return Bytes(d.begin(), d.end());
  }
  const auto d = crypto::sha512(data);
  return Bytes(d.begin(), d.end());
}

// Layout: bytes 0 to 3 are the version, type, algorithm and hash id. Bytes 4 and 5 hold the
// big-endian hashed-area length 29. Bytes 6 to 11 are the creation-time subpacket (length 5, type
// 2, 4-byte time). Bytes 12 to 34 are the fingerprint subpacket (length 22, type 33, key version
// 4, 20 fingerprint bytes). 6 + 6 + 23 = 35.
std::array<std::uint8_t, 35> hashed_signature_part(const SignatureParams& params) {
  std::array<std::uint8_t, 35> out{};
  out[0] = k_signature_version;
  out[1] = k_binary_document;
  out[2] = k_eddsa;
  out[3] = hash_algo_id(params.hash);
  out[4] = 0x00;
  out[5] = 29;  // the two subpackets below
  out[6] = 5;   // type byte plus the 4-byte time
  out[7] = k_subpacket_creation_time;
  base::store_be(out.data() + 8, params.creation_time);
  out[12] = 22;  // type byte plus version and fingerprint
  out[13] = k_subpacket_issuer_fingerprint;
  out[14] = 4;  // key version
  std::copy(params.fingerprint.begin(), params.fingerprint.end(), out.begin() + 15);
  return out;
}

// The digest is 32 bytes for SHA-256 and 64 for SHA-512.
Bytes signature_digest(const SignatureParams& params, ByteView data) {
  const auto hashed = hashed_signature_part(params);
  if (params.hash == HashAlgo::Sha256) return digest_with<crypto::Sha256>(hashed, data);
  return digest_with<crypto::Sha512>(hashed, data);
}

// Leading zero bytes are skipped. The bit count is 8 per remaining byte after the first, plus the
// bit length of the first. For 00 01 FF: first = 1, top_bits = 1, bits = 8*1 + 1 = 9, so it
// appends 00 09 01 FF. A 32-byte half with top byte 0x80 gives 256.
void encode_mpi(Bytes& out, ByteView value) {
  std::size_t first = 0;
  while (first < value.size() && value[first] == 0) ++first;
  if (first == value.size()) {
    out.push_back(0);
    out.push_back(0);
    return;
  }
  unsigned top_bits = 0;
  for (std::uint8_t b = value[first]; b != 0; b >>= 1) ++top_bits;
  const std::size_t bits = 8 * (value.size() - first - 1) + top_bits;
  base::append_be(out, static_cast<std::uint16_t>(bits));
  out.insert(out.end(), value.begin() + static_cast<std::ptrdiff_t>(first), value.end());
}

// The first byte is 0xC0 | tag (0xC2 for a signature). Lengths under 192 take one byte. 192 to
// 8383 take two: 300 gives rest 108 and bytes 192, 108. 8383 is the top, where the first byte is
// 31 + 192 = 223. Anything larger is 0xFF plus 4 big-endian bytes.
Bytes openpgp_packet_header(std::uint8_t tag, std::uint32_t body_length) {
  Bytes out{static_cast<std::uint8_t>(0xC0 | tag)};
  if (body_length < 192) {
    out.push_back(static_cast<std::uint8_t>(body_length));
  } else if (body_length <= 8383) {
    const std::uint32_t rest = body_length - 192;
    out.push_back(static_cast<std::uint8_t>((rest >> 8) + 192));
    out.push_back(static_cast<std::uint8_t>(rest & 0xFF));
  } else {
    out.push_back(0xFF);
    base::append_be(out, body_length);
  }
  return out;
}

// The body is the hashed part and an unhashed area of 10 bytes (00 0A). That area holds one
// subpacket: length 9, type 16, and the key id, which is the fingerprint's last 8 bytes. Then come
// the digest's first two bytes and the MPIs of r (first 32 signature bytes) and s (last 32). At
// most 35 + 12 + 2 + 2*34 = 117 bytes, so the header is two bytes.
Bytes signature_packet(const SignatureParams& params, ByteView digest,
                       const Ed25519Signature& signature) {
  const auto hashed = hashed_signature_part(params);
  Bytes body(hashed.begin(), hashed.end());
  body.insert(body.end(), {0x00, 0x0A, 0x09, k_subpacket_issuer_key_id});
  body.insert(body.end(), params.fingerprint.begin() + 12, params.fingerprint.end());
  // A digest shorter than two bytes is padded with zeros here; signature_digest always yields 32
  // or 64 bytes.
  body.push_back(digest.size() > 0 ? digest[0] : 0);
  body.push_back(digest.size() > 1 ? digest[1] : 0);
  const ByteView sig(signature);
  encode_mpi(body, sig.first(32));
  encode_mpi(body, sig.subspan(32));
  Bytes packet = openpgp_packet_header(k_signature_tag, static_cast<std::uint32_t>(body.size()));
  packet.insert(packet.end(), body.begin(), body.end());
  return packet;
}

// MSB-first CRC over a 24-bit register. Each byte is XORed into bits 16 to 23. After each shift, a
// carry into bit 24 is cleared and reduced by XOR with 0x1864CFB. Empty data returns the initial
// 0xB704CE.
std::uint32_t crc24(ByteView data) {
  std::uint32_t crc = 0xB704CE;
  for (std::uint8_t byte : data) {
    crc ^= std::uint32_t(byte) << 16;
    for (int i = 0; i < 8; ++i) {
      crc <<= 1;
      if (crc & 0x1000000) crc ^= 0x1864CFB;
    }
  }
  return crc & 0xFFFFFF;
}

// Each 64-character slice ends in a newline. The empty line after BEGIN separates the (absent)
// armour headers. The 3 CRC bytes encode to exactly 4 base64 characters after "=". A 117-byte
// packet gives 156 characters: lines of 64, 64 and 28.
std::string armor(std::string_view label, ByteView data) {
  const std::string encoded = base::base64_encode(data);
  std::string lines;
  for (std::size_t i = 0; i < encoded.size(); i += k_armor_line) {
    lines.append(encoded, i, k_armor_line);
    lines += '\n';
  }
  const std::uint32_t crc = crc24(data);
  const std::array<std::uint8_t, 3> crc_bytes{static_cast<std::uint8_t>(crc >> 16),
                                              static_cast<std::uint8_t>(crc >> 8),
                                              static_cast<std::uint8_t>(crc)};
  return fmt::format("-----BEGIN {}-----\n\n{}={}\n-----END {}-----\n", label, lines,
                     base::base64_encode(crc_bytes), label);
}

// The digest is rebuilt from params and data here, so the two digest bytes in the packet come from
// the same inputs that were signed.
std::string armored_signature(const SignatureParams& params, ByteView data,
                              const Ed25519Signature& signature) {
  const Bytes digest = signature_digest(params, data);
  return armor("PGP SIGNATURE", signature_packet(params, digest, signature));
}

// "D" marks a detached signature, 22 the EdDSA algorithm and 00 the signature class. The hash id
// (8 or 10) and the time are written in decimal.
std::string sig_created_line(std::uint8_t hash_id, std::uint32_t creation_time,
                             std::string_view fingerprint_text) {
  return fmt::format("[GNUPG:] SIG_CREATED D 22 {} 00 {} {}\n", hash_id, creation_time,
                     fingerprint_text);
}

void write_sig_created(std::optional<std::int32_t> status_fd, std::uint8_t hash_id,
                       std::uint32_t creation_time, std::string_view fingerprint_text) {
  if (!status_fd) return;
  // The signature is already out and the outcome stays as it is: a status line that cannot
  // be written is dropped without a message (git, missing it, refuses the signature itself).
  static_cast<void>(
      sys::write_all(*status_fd, sig_created_line(hash_id, creation_time, fingerprint_text)));
}

}  // namespace karvel::git_gpg
