// The OpenPGP pieces byte for byte: hash names, the hashed part and digest trailer, MPIs,
// packet headers, the signature packet, CRC-24 and armour, and the status line.

#include "apps/karvel-git-gpg/openpgp.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <numeric>

#include "base/base64.hpp"
#include "base/hex.hpp"
#include "crypto/sha.hpp"

namespace karvel::git_gpg {
namespace {

// Checks byte for byte the OpenPGP pieces that turn an Ed25519 signature into an armoured version
// 4 signature, and checks the SIG_CREATED status line. The tests follow the order in which the
// pieces combine: hash names and ids, the hashed part, the digest over data, hashed part and
// trailer, then the MPI and packet header encodings. After those come the whole packet, CRC-24,
// armour, and armored_signature as armour around signature_packet. hex makes expected values
// readable. params_with fixes a 20-byte fingerprint counting up from 0xA0 and a creation time.
std::string hex(ByteView bytes) {
  return base::hex_encode(bytes);
}

SignatureParams params_with(HashAlgo hash) {
  SignatureParams p;
  std::iota(p.fingerprint.begin(), p.fingerprint.end(), std::uint8_t{0xA0});
  p.creation_time = 0x5F000001;
  p.hash = hash;
  return p;
}

// Names are trimmed of Unicode white space and folded only in ASCII case. The numeric forms must
// be exactly 8 or 10, so leading zeros, hex and other ids are refused. Only SHA-256 and SHA-512
// are known.
TEST(HashAlgoName, AcceptedAndRefusedTexts) {
  const std::pair<std::string_view, std::optional<HashAlgo>> cases[] = {
      {" SHA512\n", HashAlgo::Sha512},
      {"ShA256", HashAlgo::Sha256},
      {"8", HashAlgo::Sha256},
      {"10", HashAlgo::Sha512},
      {"\u3000sha256\u00a0", HashAlgo::Sha256},  // Unicode white space is trimmed too
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"sha-256", std::nullopt},
      {"SHA384", std::nullopt},
      {"08", std::nullopt},
      {"0x08", std::nullopt},
      {"2", std::nullopt},
      {"sha 256", std::nullopt},
      {"\u017Fha256", std::nullopt},  // only ASCII letters fold: the long s stays itself
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_hash_algo(text), want) << text;
  EXPECT_EQ(hash_algo_id(HashAlgo::Sha256), 8);
  EXPECT_EQ(hash_algo_id(HashAlgo::Sha512), 10);
}

// The bytes read as: version 4, signature type 0, public-key algorithm 22, hash id 8, then 0x1d =
// 29 bytes of subpackets. Those are a creation time (length 5, type 2) and an issuer fingerprint
// (length 22, type 33, version 4 plus 20 bytes): 6 + 23 = 29. For SHA-512 only the hash id byte
// changes, to 0a.
TEST(HashedPart, LayoutForBothHashes) {
  const SignatureParams p = params_with(HashAlgo::Sha256);
  const auto part = hashed_signature_part(p);
  EXPECT_EQ(hex(part),
            "04001608001d0502"
            "5f000001"
            "162104"
            "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3");
  EXPECT_EQ(hex(ByteView(hashed_signature_part(params_with(HashAlgo::Sha512))).first(8)),
            "0400160a001d0502");
}

// The trailer is 04 FF followed by the hashed part's length as four big-endian bytes: 0x23 = 35 =
// 6 header bytes + 29 subpacket bytes. The digest is hashed over the data, the hashed part and the
// trailer in that order, and is 32 or 64 bytes long.
TEST(SignatureDigest, HashesDataThenHashedPartThenTrailer) {
  for (HashAlgo algo : {HashAlgo::Sha256, HashAlgo::Sha512}) {
    const SignatureParams p = params_with(algo);
    for (std::string_view text : {"", "tree abc\n\nmessage\n"}) {
      const auto part = hashed_signature_part(p);
      Bytes input = base::to_bytes(text);
      input.insert(input.end(), part.begin(), part.end());
      input.insert(input.end(), {0x04, 0xFF, 0x00, 0x00, 0x00, 0x23});
      const Bytes want = hash_with_algo(algo, input);
      EXPECT_EQ(want.size(), algo == HashAlgo::Sha256 ? 32u : 64u);
      EXPECT_EQ(signature_digest(p, base::as_bytes(text)), want);
    }
  }
}

// Leading zero bytes are dropped, and the two-byte prefix counts bits from the highest set bit. 00
// 7f then 30 bytes gives 30*8+7 = 247 = 00f7. A top byte of 80 gives 256 = 0100. All zeros gives
// 0000 and no value bytes. The hex is compared from index 2 to skip the 0xEE already present.
TEST(Mpi, LeadingZerosAndBitCounts) {
  Bytes r(32, 0x11);
  struct Case {
    const char* name;
    Bytes value;
    std::string want_prefix;  // the bit count and the first value bytes
    std::size_t want_size;
  };
  Bytes zero_7f = r;
  zero_7f[0] = 0x00;
  zero_7f[1] = 0x7F;
  Bytes top_80 = r;
  top_80[0] = 0x80;
  Bytes one(32, 0);
  one[31] = 0x01;
  const Case cases[] = {
      {"00 7f ...", zero_7f, "00f77f11", 2 + 31},
      {"80 ...", top_80, "01008011", 2 + 32},
      {"all zero", Bytes(32, 0), "0000", 2},
      {"31 zeros then 01", one, "000101", 3},
  };
  for (const Case& c : cases) {
    Bytes out{0xEE};  // appends to what is there
    encode_mpi(out, c.value);
    ASSERT_EQ(out.size(), 1 + c.want_size) << c.name;
    EXPECT_EQ(hex(out).substr(2, c.want_prefix.size()), c.want_prefix) << c.name;
  }
}

// The tag byte is 0xC0|2 = c2. One length byte covers up to 191. Two bytes cover 192 to 8383, e.g.
// 8383-192 = 0x1fff gives 0x1f+192 = df, then ff. Above that comes ff followed by four big-endian
// bytes.
TEST(PacketHeader, TheThreeLengthForms) {
  const std::pair<std::uint32_t, std::string> cases[] = {
      {0, "c200"},      {191, "c2bf"},          {192, "c2c000"},
      {8383, "c2dfff"}, {8384, "c2ff000020c0"}, {0xFFFFFFFF, "c2ffffffffff"},
  };
  for (const auto& [length, want] : cases)
    EXPECT_EQ(hex(openpgp_packet_header(2, length)), want) << length;
}

// The packet is a 2-byte header, the 35-byte hashed part, and 12 unhashed bytes (length 000a, then
// a 9-byte type 16 issuer key id). Then come the digest's first two bytes, r as a 34-byte MPI (256
// bits = 0100), and s at offset 85. s drops its zero byte and becomes 2 + 31 bytes: 30*8+6 = 246 =
// f6 bits.
TEST(SignaturePacket, BodyAroundTheSignature) {
  const SignatureParams p = params_with(HashAlgo::Sha512);
  Ed25519Signature sig{};
  std::fill(sig.begin(), sig.begin() + 32, 0x81);  // r: top bit set, 256 bits
  sig[32] = 0x00;                                  // s: one leading zero byte
  std::fill(sig.begin() + 33, sig.end(), 0x22);
  const Bytes digest = signature_digest(p, {});
  const Bytes packet = signature_packet(p, digest, sig);

  const auto hashed = hashed_signature_part(p);
  ASSERT_EQ(packet.size(), 2 + 35 + 12 + 2 + 34 + 33);
  EXPECT_EQ(packet[0], 0xC2);
  EXPECT_EQ(packet[1], packet.size() - 2);
  EXPECT_TRUE(std::equal(hashed.begin(), hashed.end(), packet.begin() + 2));
  EXPECT_EQ(hex(ByteView(packet).subspan(37, 12)), "000a0910acadaeafb0b1b2b3");
  EXPECT_EQ(packet[49], digest[0]);
  EXPECT_EQ(packet[50], digest[1]);
  EXPECT_EQ(hex(ByteView(packet).subspan(51, 3)), "010081");
  EXPECT_EQ(hex(ByteView(packet).subspan(85, 3)), "00f622");

  // The unhashed issuer key id is the fingerprint's last 8 bytes alone.
  SignatureParams other = p;
  other.fingerprint[0] ^= 0xFF;
  const Bytes changed = signature_packet(other, digest, sig);
  EXPECT_NE(Bytes(changed.begin() + 2, changed.begin() + 37),
            Bytes(packet.begin() + 2, packet.begin() + 37));
  EXPECT_EQ(Bytes(changed.begin() + 37, changed.begin() + 49),
            Bytes(packet.begin() + 37, packet.begin() + 49));
}

// 0xB704CE is the CRC's initial value, returned unchanged for empty input.
TEST(Crc24, KnownValues) {
  EXPECT_EQ(crc24({}), 0xB704CEu);
  // The check value of CRC-24/OPENPGP.
  EXPECT_EQ(crc24(base::as_bytes("123456789")), 0x21CF02u);
}

// Each base64 line holds 64 characters, which is 48 input bytes. 49 bytes give 64 + 4 characters,
// and 119 bytes give 160 characters as 64 + 64 + 32. The four extra lines are the BEGIN line, a
// blank line, the "=" checksum line carrying the base64 of the three CRC bytes, and the END line.
TEST(Armor, LineSplits) {
  struct Case {
    std::size_t size;
    std::vector<std::size_t> line_lengths;
  };
  const Case cases[] = {{0, {}}, {1, {4}}, {48, {64}}, {49, {64, 4}}, {119, {64, 64, 32}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.size << " bytes");
    Bytes data(c.size);
    std::iota(data.begin(), data.end(), std::uint8_t{1});
    const std::string text = armor("PGP SIGNATURE", data);
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = text.find('\n', at);
      ASSERT_NE(end, std::string::npos) << "every line ends in a line feed";
      lines.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    ASSERT_EQ(lines.size(), c.line_lengths.size() + 4) << c.size;
    EXPECT_EQ(lines.front(), "-----BEGIN PGP SIGNATURE-----");
    EXPECT_EQ(lines[1], "");
    std::string joined;
    for (std::size_t i = 0; i < c.line_lengths.size(); ++i) {
      EXPECT_EQ(lines[2 + i].size(), c.line_lengths[i]) << c.size << " line " << i;
      joined += lines[2 + i];
    }
    EXPECT_EQ(joined, base::base64_encode(data));
    const std::uint32_t crc = crc24(data);
    const Bytes crc_bytes{std::uint8_t(crc >> 16), std::uint8_t(crc >> 8), std::uint8_t(crc)};
    EXPECT_EQ(lines[lines.size() - 2], "=" + base::base64_encode(crc_bytes));
    EXPECT_EQ(lines.back(), "-----END PGP SIGNATURE-----");
  }
  // With no data there is no body line at all; the checksum line carries the empty-input CRC.
  EXPECT_EQ(armor("PGP SIGNATURE", {}),
            "-----BEGIN PGP SIGNATURE-----\n\n=twTO\n-----END PGP SIGNATURE-----\n");
}

// armored_signature computes the digest itself, so it must equal armour around a packet built from
// an explicit signature_digest.
TEST(ArmoredSignature, ArmoursThePacketOfTheRecomputedDigest) {
  const SignatureParams p = params_with(HashAlgo::Sha256);
  const Bytes data = base::to_bytes("object x\n");
  Ed25519Signature sig{};
  sig.fill(0x42);
  EXPECT_EQ(armored_signature(p, data, sig),
            armor("PGP SIGNATURE", signature_packet(p, signature_digest(p, data), sig)));
}

// Reads everything currently in a pipe's read end.
std::string drain(int fd) {
  std::string out;
  char buf[256];
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, std::size_t(n));
  return out;
}

// The line gives D for a detached signature, public-key algorithm 22, the given hash id, class 00,
// the time and the fingerprint. The descriptor stays open afterwards. With nullopt, a closed
// descriptor or -1 nothing is written, and the calls return without any error being raised.
TEST(StatusLine, WrittenToTheDescriptorWhichStaysOpen) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string fpr = "A0A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3";
  write_sig_created(fds[1], 10, 1700000000, fpr);
  EXPECT_EQ(drain(fds[0]), "[GNUPG:] SIG_CREATED D 22 10 00 1700000000 " + fpr + "\n");
  EXPECT_NE(::fcntl(fds[1], F_GETFD), -1) << "the descriptor is borrowed, not closed";

  write_sig_created(std::nullopt, 8, 1, fpr);  // no descriptor: nothing anywhere
  EXPECT_EQ(drain(fds[0]), "");

  // A descriptor that is not open: dropped without a word.
  const int closed = fds[1];
  ::close(fds[1]);
  write_sig_created(closed, 8, 1, fpr);
  write_sig_created(-1, 8, 1, fpr);
  ::close(fds[0]);
}

}  // namespace
}  // namespace karvel::git_gpg
