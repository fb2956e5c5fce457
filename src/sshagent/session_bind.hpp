#pragma once
// Session binding: proves that a login signature is for a pinned SSH server, from OpenSSH's
// session-bind agent extension and its host-bound public-key login method. Pure functions.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sshagent/agent_proto.hpp"

namespace karvel::sshagent {

// One SSH destination pinned by its Ed25519 host key.
struct DestinationPin {
  Bytes host_key_blob;
  std::string remote_user;
  std::string label;
  bool operator==(const DestinationPin&) const = default;
};

// A destination that a host-bound login request was proved to be for.
struct VerifiedDestination {
  std::string label;
  std::string remote_user;
  std::string host_key_fingerprint;  // ssh_fingerprint of the server host key blob
  std::string session_hash;          // lower-case hex SHA-256 of the session identifier
  bool operator==(const VerifiedDestination&) const = default;
};

// "VerifiedDestination { label: "...", remote_user: "...", host_key_fingerprint: "...",
// session_hash: "..." }".
std::string debug_string(const VerifiedDestination& destination);

// The first check that failed.
enum class BindingError : std::uint8_t {
  NoDestination = 0,
  BadDestinationText = 1,
  MalformedBinding = 2,
  ForwardedSession = 3,
  BadHostKey = 4,
  BadUserKey = 5,
  BadBindingSignature = 6,
  MalformedUserauth = 7,
  NotHostBound = 8,
  HostKeyMismatch = 9,
  UserMismatch = 10,
  SessionMismatch = 11,
  KeyMismatch = 12,
};

// The variant name, e.g. "HostKeyMismatch".
std::string_view to_string(BindingError error);

// Largest session-bind payload or signed data that is looked at.
inline constexpr std::size_t k_max_binding_input = 4096;
// Longest pin label or remote user accepted.
inline constexpr std::size_t k_max_destination_text = 1024;

// An accepted session binding: views into the payload it was read from.
struct SessionBinding {
  ByteView host_key_blob;
  ByteView session_id;
};

// What one sign request brings to the destination check.
struct SignCheckInput {
  ByteView session_bind;  // the accepted session-bind payload, empty when none was accepted
  ByteView data;          // the data to be signed
  ByteView key_blob;      // the key asked to sign
};

// The 32 key bytes of a 51-byte ssh-ed25519 public-key blob; nullopt for anything else.
[[nodiscard]] std::optional<std::array<std::uint8_t, 32>> parse_ed25519_key_blob(ByteView blob);

// True when the text is 1..1024 bytes with no control character.
bool is_destination_text(std::string_view text);

// Checks a session-bind payload (message 27) against a pin: the extension name, the pinned
// Ed25519 host key, a non-forwarded session, and the host's strict Ed25519 signature over the
// session identifier. Gives the host key and session identifier, or the first failed check.
[[nodiscard]] std::expected<SessionBinding, BindingError> verify_session_bind(
    ByteView payload, const DestinationPin* pin);

// Checks that the data to be signed is a host-bound login request for the pin, the accepted
// binding and the requested key. Gives the proved destination or the first failed check.
[[nodiscard]] std::expected<VerifiedDestination, BindingError> parse_hostbound_userauth(
    const SignCheckInput& input, const DestinationPin* pin);

// The destination of the first pin, in order, for which parse_hostbound_userauth succeeds;
// nullopt when none does.
[[nodiscard]] std::optional<VerifiedDestination> check_hostbound_for_sign(
    const SignCheckInput& input, std::span<const DestinationPin> pins);

}  // namespace karvel::sshagent
