#pragma once
// The road of a sign request for a phone-held key: the daemon is asked for an approval that
// names the key and carries the bytes to sign, the phone signs when the operator approves,
// and the returned signature is checked against the configured key before the client sees
// it.

#include <array>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>

#include "protocol/frame.hpp"
#include "protocol/records.hpp"
#include "sshagent/agent_frame.hpp"
#include "sshagent/caller_context.hpp"
#include "sshagent/proxy_settings.hpp"
#include "sshagent/remote_key.hpp"
#include "sshagent/session_bind.hpp"

namespace karvel::sshagent {

// Why an approved response's signature is not handed to the client.
enum class PhoneSignatureFault {
  missing,         // approved, but no signature came back
  not_ed25519,     // another algorithm than Ed25519
  bad_hex,         // sig_hex is not hex digits of exactly 64 bytes
  does_not_verify  // not a signature of the data by the configured key
};

// Checks the signature of an approved response against the configured public key and the
// signed data; the returned public material plays no part. Gives the 64 signature bytes, or
// the first fault found (in the order of the enumeration).
[[nodiscard]] std::expected<std::array<std::uint8_t, 64>, PhoneSignatureFault>
check_phone_signature(const std::optional<protocol::ReturnedSignature>& signature,
                      const std::array<std::uint8_t, 32>& public_key, ByteView data);

// Asks the daemon for a phone signature of request.data by key over a fresh connection and
// gives the one answer for the client, without writing it: SSH_AGENT_SIGN_RESPONSE with the
// verified signature, or SSH_AGENT_FAILURE on any refusal or fault, each logged under
// karvel_ssh_agent::proxy. A Denied decision stores k_outcome_denied into the settings'
// outcome marker. Fails only when the awaiting coroutine is cancelled (the client went away):
// then the daemon connection is closed, nothing more is logged and the error is
// abandoned_error() (the awaiting coroutine takes stop requests as values, as
// handle_intercepted_sign's does). destination, when not
// null, is the destination a pin proved; it is copied before the first suspension. settings,
// kept_binding and caller must outlive the call. Pass named objects, never temporaries: g++ 12
// destroys a temporary coroutine argument twice.
[[nodiscard]] asio::awaitable<AgentIoResult<AgentFrame>> handle_remote_sign(
    SignRequest request, RemoteKey key, const VerifiedDestination* destination,
    const ProxySettings& settings, const std::optional<Bytes>& kept_binding,
    const std::optional<CallerContext>& caller);

}  // namespace karvel::sshagent
