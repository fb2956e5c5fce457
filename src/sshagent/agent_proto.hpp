#pragma once
// SSH agent messages: the records the library reads and writes, their parsers and encoders,
// key fingerprints and the signing-data hash. Parsers do no I/O and give nullopt on any fault.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"

namespace karvel::sshagent {

using base::Bytes;
using base::ByteView;

// Message numbers of the SSH agent protocol used here.
inline constexpr std::uint8_t k_agent_failure = 5;
inline constexpr std::uint8_t k_agent_success = 6;
inline constexpr std::uint8_t k_agentc_request_identities = 11;
inline constexpr std::uint8_t k_agent_identities_answer = 12;
inline constexpr std::uint8_t k_agentc_sign_request = 13;
inline constexpr std::uint8_t k_agent_sign_response = 14;
inline constexpr std::uint8_t k_agentc_extension = 27;
// SSH_MSG_USERAUTH_REQUEST, the first byte after the session identifier of signed login data.
inline constexpr std::uint8_t k_msg_userauth_request = 50;

// Sign request flags asking for RSA signatures with SHA-256 / SHA-512.
inline constexpr std::uint32_t k_flag_rsa_sha2_256 = 2;
inline constexpr std::uint32_t k_flag_rsa_sha2_512 = 4;

// Largest frame length (type byte plus payload) the reader accepts.
inline constexpr std::uint32_t k_max_agent_frame = 0x100000;

// OpenSSH names carried in the agent protocol and in signed login data.
inline constexpr std::string_view k_session_bind_extension = "session-bind@openssh.com";
inline constexpr std::string_view k_hostbound_method = "publickey-hostbound-v00@openssh.com";
inline constexpr std::string_view k_publickey_method = "publickey";
inline constexpr std::string_view k_ssh_connection_service = "ssh-connection";
inline constexpr std::string_view k_ssh_ed25519 = "ssh-ed25519";

// The payload of message 13.
struct SignRequest {
  Bytes key_blob;
  Bytes data;
  std::uint32_t flags = 0;
};

// One entry of an identities answer; the comment need not be UTF-8.
struct AgentIdentity {
  Bytes key_blob;
  Bytes comment;
  bool operator==(const AgentIdentity&) const = default;
};

// Signed data read as an SSH user-authentication request. host_key is present exactly for
// the host-bound public-key method.
struct UserauthRequest {
  Bytes session_id;
  std::string user;
  std::string service;
  Bytes algorithm;
  Bytes key_blob;
  std::optional<Bytes> host_key;
};

// Signed data read as the preimage of an SSHSIG signature.
struct SshsigPreimage {
  Bytes namespace_;
  Bytes hash_algorithm;
};

// What a sign request is taken to be.
enum class SshSignKind { SshSigning, SshAuth };

// The variant name: "SshSigning" or "SshAuth".
std::string_view to_string(SshSignKind kind);

// Reads one u32-prefixed string at cursor. Returns nullopt (cursor unchanged) when the
// length or the body is cut short; otherwise a copy, with the cursor moved past it.
[[nodiscard]] std::optional<Bytes> read_ssh_string(ByteView data, std::size_t& cursor);

// Payload of message 13: key blob, data, flags, nothing after. nullopt otherwise.
[[nodiscard]] std::optional<SignRequest> parse_sign_request(ByteView payload);

// Payload of message 13 for the given fields.
Bytes encode_sign_request(const SignRequest& request);

// Payload of message 12. nullopt when the count is unreadable, larger than the payload could
// hold, or an entry is cut short; bytes after the last entry are ignored.
[[nodiscard]] std::optional<std::vector<AgentIdentity>> parse_identities_answer(ByteView payload);

// Payload of message 12 for the identities, in order.
Bytes encode_identities_answer(const std::vector<AgentIdentity>& identities);

// Payload of message 14 holding an ssh-ed25519 signature blob; always 87 bytes.
Bytes encode_ed25519_signature(const std::array<std::uint8_t, 64>& signature);

// Signed data as a complete "publickey" or host-bound user-authentication request with a
// signature; nullopt for anything else.
[[nodiscard]] std::optional<UserauthRequest> parse_userauth_request(ByteView data);

// Signed data as an SSHSIG preimage; nullopt when it is not one. Bytes after the message
// hash are ignored.
[[nodiscard]] std::optional<SshsigPreimage> parse_sshsig_preimage(ByteView data);

// SshSigning when the data begins with "SSHSIG", SshAuth otherwise.
SshSignKind ssh_sign_kind(ByteView data);

// "SHA256:" and the unpadded standard base64 of the blob's SHA-256 digest (50 characters).
std::string ssh_fingerprint(ByteView key_blob);

// The 64 lower-case hex digits of the SHA-256 digest of the request's data.
std::string signing_data_hash(const SignRequest& request);

// True when the UTF-8 text holds a code point below U+0020 or in U+007F..U+009F.
bool has_control_char(std::string_view utf8);

}  // namespace karvel::sshagent
