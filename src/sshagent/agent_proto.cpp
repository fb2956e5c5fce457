/*
 * Reads and writes SSH agent message payloads made of u32 big-endian length-prefixed strings and
 * big-endian integers. Parsers walk a WireReader over the input and return nullopt at the first
 * short or malformed field, copying the fields they keep into owned Bytes; encoders append to a
 * fresh Bytes through put_string. The signed-data helpers sort data into SSHSIG or login data,
 * parse each shape, and derive the key fingerprint and data hash.
 */
#include "sshagent/agent_proto.hpp"

#include "base/base64.hpp"
#include "base/endian.hpp"
#include "base/hex.hpp"
#include "base/utf8.hpp"
#include "crypto/sha.hpp"
#include "sshagent/wire_reader.hpp"

namespace karvel::sshagent {
namespace {

Bytes copy(ByteView v) {
  return Bytes(v.begin(), v.end());
}

void put_string(Bytes& out, ByteView s) {
  // Example: a 3-byte string is written as 00 00 00 03 followed by its three bytes.
  base::append_be(out, static_cast<std::uint32_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}

constexpr std::string_view k_sshsig_magic = "SSHSIG";

}  // namespace

std::string_view to_string(SshSignKind kind) {
  return kind == SshSignKind::SshSigning ? "SshSigning" : "SshAuth";
}

std::optional<Bytes> read_ssh_string(ByteView data, std::size_t& cursor) {
  // A cursor past the end gives nullopt instead of an out-of-range subspan; a cursor equal to the
  // size gives an empty view, where the length read fails.
  if (cursor > data.size()) return std::nullopt;
  WireReader in(data.subspan(cursor));
  auto s = in.string();
  if (!s) return std::nullopt;
  // position() counts from the subspan, so it is added to the caller's cursor, which moves only on
  // success.
  cursor += in.position();
  return copy(*s);
}

std::optional<SignRequest> parse_sign_request(ByteView payload) {
  WireReader in(payload);
  auto key_blob = in.string();
  // Each read runs only when the one before succeeded, so one check below covers all three fields;
  // bytes left after the flags also fail.
  auto data = key_blob ? in.string() : std::nullopt;
  auto flags = data ? in.u32() : std::nullopt;
  if (!flags || !in.at_end()) return std::nullopt;
  return SignRequest{copy(*key_blob), copy(*data), *flags};
}

Bytes encode_sign_request(const SignRequest& request) {
  Bytes out;
  // 12 bytes: two 4-byte length prefixes and the 4-byte flags.
  out.reserve(12 + request.key_blob.size() + request.data.size());
  put_string(out, request.key_blob);
  put_string(out, request.data);
  base::append_be(out, request.flags);
  return out;
}

std::optional<std::vector<AgentIdentity>> parse_identities_answer(ByteView payload) {
  WireReader in(payload);
  auto count = in.u32();
  if (!count) return std::nullopt;
  // A zero count gives an empty list even when bytes follow it.
  if (*count == 0) return std::vector<AgentIdentity>{};
  // Each entry takes at least two empty strings, so a larger count cannot be honest; checking
  // first keeps a hostile count from sizing anything.
  if (*count > in.remaining() / 8) return std::nullopt;
  std::vector<AgentIdentity> out;
  out.reserve(*count);
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto key_blob = in.string();
    auto comment = key_blob ? in.string() : std::nullopt;
    if (!comment) return std::nullopt;
    out.push_back({copy(*key_blob), copy(*comment)});
  }
  return out;
}

Bytes encode_identities_answer(const std::vector<AgentIdentity>& identities) {
  Bytes out;
  base::append_be(out, static_cast<std::uint32_t>(identities.size()));
  for (const auto& id : identities) {
    put_string(out, id.key_blob);
    put_string(out, id.comment);
  }
  return out;
}

// The result is string(string("ssh-ed25519") + string(signature)): inner 4+11+4+64 = 83 bytes,
// plus the outer 4-byte prefix, gives 87.
Bytes encode_ed25519_signature(const std::array<std::uint8_t, 64>& signature) {
  Bytes blob;
  put_string(blob, base::as_bytes(k_ssh_ed25519));
  put_string(blob, signature);
  Bytes out;
  out.reserve(4 + blob.size());
  put_string(out, blob);
  return out;
}

std::optional<UserauthRequest> parse_userauth_request(ByteView data) {
  WireReader in(data);
  auto session_id = in.string();
  // The session identifier must be non-empty and be followed by message byte 50.
  if (!session_id || session_id->empty()) return std::nullopt;
  if (in.u8() != k_msg_userauth_request) return std::nullopt;
  auto user = in.string();
  // The user name must be non-empty, valid UTF-8 and free of the control characters
  // has_control_char looks for.
  if (!user || user->empty() || !base::is_utf8(*user) || has_control_char(base::as_chars(*user)))
    return std::nullopt;
  if (!in.string_equals(k_ssh_connection_service)) return std::nullopt;
  auto method = in.string();
  if (!method) return std::nullopt;
  // Only two methods pass: plain publickey, and the host-bound one, which adds a host key after
  // the key blob.
  const bool hostbound = base::as_chars(*method) == k_hostbound_method;
  if (!hostbound && base::as_chars(*method) != k_publickey_method) return std::nullopt;
  // The has-signature boolean must be 1; a request with 0 there is refused.
  if (in.u8() != 1) return std::nullopt;
  auto algorithm = in.string();
  auto key_blob = algorithm ? in.string() : std::nullopt;
  if (!key_blob) return std::nullopt;
  std::optional<ByteView> host_key;
  if (hostbound) {
    host_key = in.string();
    if (!host_key || host_key->empty()) return std::nullopt;
  }
  // Trailing bytes, an empty algorithm or an empty key blob reject the whole request.
  if (!in.at_end() || algorithm->empty() || key_blob->empty()) return std::nullopt;

  UserauthRequest out;
  out.session_id = copy(*session_id);
  out.user = std::string(base::as_chars(*user));
  // service is set from the constant because the field already had to equal it.
  out.service = std::string(k_ssh_connection_service);
  out.algorithm = copy(*algorithm);
  out.key_blob = copy(*key_blob);
  if (host_key) out.host_key = copy(*host_key);
  return out;
}

std::optional<SshsigPreimage> parse_sshsig_preimage(ByteView data) {
  if (ssh_sign_kind(data) != SshSignKind::SshSigning) return std::nullopt;
  // Reading starts after the 6-byte magic; namespace, reserved, hash algorithm and message hash
  // must all be present, but only the namespace and hash algorithm are kept.
  WireReader in(data.subspan(k_sshsig_magic.size()));
  auto ns = in.string();
  auto reserved = ns ? in.string() : std::nullopt;
  auto hash_algorithm = reserved ? in.string() : std::nullopt;
  auto message_hash = hash_algorithm ? in.string() : std::nullopt;
  if (!message_hash) return std::nullopt;
  return SshsigPreimage{copy(*ns), copy(*hash_algorithm)};
}

SshSignKind ssh_sign_kind(ByteView data) {
  // Data shorter than six bytes is SshAuth; this is a prefix test only, so data starting with
  // SSHSIG counts as SshSigning even when it does not parse.
  if (data.size() >= k_sshsig_magic.size() &&
      base::as_chars(data.first(k_sshsig_magic.size())) == k_sshsig_magic)
    return SshSignKind::SshSigning;
  return SshSignKind::SshAuth;
}

std::string ssh_fingerprint(ByteView key_blob) {
  auto digest = crypto::sha256(key_blob);
  std::string b64 = base::base64_encode(digest);
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "SHA256:" + b64;
}

std::string signing_data_hash(const SignRequest& request) {
  // The hash covers the data only, not the key blob or the flags.
  return base::hex_encode(crypto::sha256(request.data));
}

bool has_control_char(std::string_view utf8) {
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    // Bytes below 0x20 and 0x7f can match only single-byte characters, since every byte of a
    // multi-byte UTF-8 sequence is 0x80 or above.
    if (c < 0x20 || c == 0x7f) return true;
    // U+0080..U+009F are encoded as C2 80..C2 9F.
    if (c == 0xc2 && i + 1 < utf8.size()) {
      // A 0xc2 as the last byte has nothing to test after it and is not flagged; validity of the
      // UTF-8 is not checked here.
      const auto next = static_cast<unsigned char>(utf8[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

}  // namespace karvel::sshagent
