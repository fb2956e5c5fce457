/*
 * Checks that a sign request is a login to a pinned SSH server. verify_session_bind reads the
 * session-bind extension payload, refuses forwarded sessions, matches the host key against the pin
 * and verifies the host's signature over the session identifier. parse_hostbound_userauth parses
 * the data to be signed as a host-bound public-key login request. It requires the request's
 * session identifier, host key, user and key to agree with that binding, the pin and the request.
 * check_hostbound_for_sign tries each pin in order. Each check reports only its first failure as a
 * BindingError.
 */
#include "sshagent/session_bind.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/hex.hpp"
#include "base/value_text.hpp"
#include "crypto/ed25519.hpp"
#include "crypto/sha.hpp"
#include "sshagent/wire_reader.hpp"

namespace karvel::sshagent {
namespace {

// 51 follows from the ssh-ed25519 blob layout: a 4-byte length, the 11-byte type name, a 4-byte
// length and 32 key bytes.
constexpr std::size_t k_ed25519_blob_size = 51;
// An empty session identifier, or one longer than this, makes the binding MalformedBinding.
constexpr std::size_t k_max_session_id = 64;

bool equal(ByteView a, ByteView b) {
  return std::ranges::equal(a, b);
}

[[nodiscard]] std::expected<void, BindingError> check_pin_texts(const DestinationPin& pin) {
  if (!is_destination_text(pin.label) || !is_destination_text(pin.remote_user))
    return std::unexpected(BindingError::BadDestinationText);
  return {};
}

// Strict Ed25519 verification of an ssh-ed25519 signature blob over message.
bool verify_ed25519_blob(ByteView signature_blob, const std::array<std::uint8_t, 32>& key,
                         ByteView message) {
  // Fewer than 4 bytes cannot hold even the first length prefix, so such a blob is refused before
  // parsing.
  if (signature_blob.size() < 4) return false;
  WireReader in(signature_blob);
  if (!in.string_equals(k_ssh_ed25519)) return false;
  auto sig = in.string();
  if (!sig || sig->size() != 64 || !in.at_end()) return false;
  // The strict rule refuses non-canonical S, a small-order R or public key, and a key that
  // does not decode to a curve point.
  return crypto::ed25519_verify_strict(key, message, *sig);
}

}  // namespace

std::string debug_string(const VerifiedDestination& d) {
  return fmt::format(
      "VerifiedDestination {{ label: {}, remote_user: {}, host_key_fingerprint: {}, session_hash: "
      "{} }}",
      base::debug_quote(d.label), base::debug_quote(d.remote_user),
      base::debug_quote(d.host_key_fingerprint), base::debug_quote(d.session_hash));
}

std::string_view to_string(BindingError error) {
  switch (error) {
    case BindingError::NoDestination:
      return "NoDestination";
    case BindingError::BadDestinationText:
      return "BadDestinationText";
    case BindingError::MalformedBinding:
      return "MalformedBinding";
    case BindingError::ForwardedSession:
      return "ForwardedSession";
    case BindingError::BadHostKey:
      return "BadHostKey";
    case BindingError::BadUserKey:
      return "BadUserKey";
    case BindingError::BadBindingSignature:
      return "BadBindingSignature";
    case BindingError::MalformedUserauth:
      return "MalformedUserauth";
    case BindingError::NotHostBound:
      return "NotHostBound";
    case BindingError::HostKeyMismatch:
      return "HostKeyMismatch";
    case BindingError::UserMismatch:
      return "UserMismatch";
    case BindingError::SessionMismatch:
      return "SessionMismatch";
    case BindingError::KeyMismatch:
      return "KeyMismatch";
  }
  return "BindingError";
}

std::optional<std::array<std::uint8_t, 32>> parse_ed25519_key_blob(ByteView blob) {
  if (blob.size() != k_ed25519_blob_size) return std::nullopt;
  WireReader in(blob);
  if (!in.string_equals(k_ssh_ed25519)) return std::nullopt;
  auto key = in.string();
  if (!key || key->size() != 32 || !in.at_end()) return std::nullopt;
  std::array<std::uint8_t, 32> out{};
  std::ranges::copy(*key, out.begin());
  return out;
}

bool is_destination_text(std::string_view text) {
  return !text.empty() && text.size() <= k_max_destination_text && !has_control_char(text);
}

std::expected<SessionBinding, BindingError> verify_session_bind(ByteView payload,
                                                                const DestinationPin* pin) {
  using enum BindingError;
  if (pin == nullptr) return std::unexpected(NoDestination);
  if (auto texts = check_pin_texts(*pin); !texts) return std::unexpected(texts.error());
  // Payloads under 4 bytes or over k_max_binding_input (4096) are refused before any parsing.
  if (payload.size() < 4 || payload.size() > k_max_binding_input)
    return std::unexpected(MalformedBinding);

  WireReader in(payload);
  if (!in.string_equals(k_session_bind_extension)) return std::unexpected(MalformedBinding);
  auto host_key = in.string();
  // Each field is read only when the one before it was read, so a truncation at any point leaves
  // signature empty and the single check below catches it.
  auto session_id = host_key ? in.string() : std::nullopt;
  auto signature = session_id ? in.string() : std::nullopt;
  // Exactly one byte, the forwarding flag, must remain after the three strings, which is why the
  // u8 read below is dereferenced unchecked.
  if (!signature || in.remaining() != 1 || session_id->empty() ||
      session_id->size() > k_max_session_id)
    return std::unexpected(MalformedBinding);
  const std::uint8_t is_forwarding = *in.u8();
  if (is_forwarding > 1) return std::unexpected(MalformedBinding);
  if (is_forwarding == 1) return std::unexpected(ForwardedSession);

  // The host key is parsed before it is compared with the pin, so a key that is not Ed25519
  // reports BadHostKey rather than HostKeyMismatch.
  auto key = parse_ed25519_key_blob(*host_key);
  if (!key) return std::unexpected(BadHostKey);
  if (!equal(*host_key, pin->host_key_blob)) return std::unexpected(HostKeyMismatch);
  if (!verify_ed25519_blob(*signature, *key, *session_id))
    return std::unexpected(BadBindingSignature);
  // The result holds views into payload, so it must not outlive the caller's buffer.
  return SessionBinding{*host_key, *session_id};
}

std::expected<VerifiedDestination, BindingError> parse_hostbound_userauth(
    const SignCheckInput& input, const DestinationPin* pin) {
  using enum BindingError;
  if (pin == nullptr) return std::unexpected(NoDestination);
  if (auto texts = check_pin_texts(*pin); !texts) return std::unexpected(texts.error());
  // Both the pinned host key and the requested key must be Ed25519 blobs before the signed data is
  // looked at.
  if (!parse_ed25519_key_blob(pin->host_key_blob)) return std::unexpected(BadHostKey);
  if (!parse_ed25519_key_blob(input.key_blob)) return std::unexpected(BadUserKey);
  if (input.session_bind.size() > k_max_binding_input || input.data.size() > k_max_binding_input)
    return std::unexpected(MalformedBinding);
  // The binding is checked against this same pin, so a binding that matches only another pin fails
  // here for this one.
  auto binding = verify_session_bind(input.session_bind, pin);
  if (!binding) return std::unexpected(binding.error());

  WireReader in(input.data);
  auto session_id = in.string();
  // Expected layout: session identifier, the userauth-request byte, user, service name, method
  // name, a flag byte of 1, key type, key blob and server host key, with nothing after.
  if (!session_id || in.u8() != k_msg_userauth_request) return std::unexpected(MalformedUserauth);
  auto user = in.string();
  if (!user || !in.string_equals(k_ssh_connection_service))
    return std::unexpected(MalformedUserauth);
  if (!in.string_equals(k_hostbound_method)) return std::unexpected(NotHostBound);
  if (in.u8() != 1) return std::unexpected(MalformedUserauth);
  if (!in.string_equals(k_ssh_ed25519)) return std::unexpected(BadUserKey);
  auto key_blob = in.string();
  auto host_key = key_blob ? in.string() : std::nullopt;
  if (!host_key || !in.at_end()) return std::unexpected(MalformedUserauth);

  // The comparisons run in this order, so when several fields differ, only the first listed here
  // is reported.
  if (!equal(*session_id, binding->session_id)) return std::unexpected(SessionMismatch);
  if (!equal(*host_key, binding->host_key_blob)) return std::unexpected(HostKeyMismatch);
  if (base::as_chars(*user) != pin->remote_user) return std::unexpected(UserMismatch);
  if (!equal(*key_blob, input.key_blob)) return std::unexpected(KeyMismatch);

  VerifiedDestination out;
  out.label = pin->label;
  out.remote_user = pin->remote_user;
  out.host_key_fingerprint = ssh_fingerprint(binding->host_key_blob);
  // The session identifier is exposed only as the 64-character lower-case hex of its SHA-256.
  out.session_hash = base::hex_encode(crypto::sha256(binding->session_id));
  return out;
}

std::optional<VerifiedDestination> check_hostbound_for_sign(const SignCheckInput& input,
                                                            std::span<const DestinationPin> pins) {
  for (const auto& pin : pins) {
    // The first pin that succeeds wins; the errors from earlier pins are discarded.
    if (auto d = parse_hostbound_userauth(input, &pin)) return std::move(*d);
  }
  return std::nullopt;
}

}  // namespace karvel::sshagent
