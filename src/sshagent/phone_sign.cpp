/*
 * Runs the sign road for a phone-held key. handle_remote_sign builds an approval request that
 * names the key and carries the data, sends it through daemon_round_trip and records the daemon's
 * outcome. On approval, the returned signature must pass check_phone_signature before it is
 * wrapped as an SSH sign response. check_phone_signature rejects in a fixed order (missing, wrong
 * algorithm, bad hex or length, failed strict verification), and log_fault turns each fault into
 * one error line. Every failure other than cancellation becomes SSH_AGENT_FAILURE.
 */
#include "sshagent/phone_sign.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "base/hex.hpp"
#include "base/log.hpp"
#include "crypto/ed25519.hpp"
#include "protocol/request_id.hpp"
#include "sshagent/approval_request.hpp"
#include "sshagent/classify.hpp"
#include "sshagent/daemon_round_trip.hpp"
#include "sshagent/intercept.hpp"

namespace karvel::sshagent {
namespace {

namespace log = base::log;

constexpr std::string_view k_target = k_proxy_log_target;

// The strict check: a canonical S, a key and an R that are not of small order. A phone
// signing with an ordinary key never trips the extra conditions, while a forged signature
// for a degenerate configured key would pass the lenient equation.
bool verify_strict(const std::array<std::uint8_t, 32>& public_key, ByteView data,
                   const std::array<std::uint8_t, 64>& signature) {
  return crypto::ed25519_verify_strict(public_key, data, signature);
}

// sig is dereferenced only for not_ed25519, which check_phone_signature gives only when a
// signature is present.
void log_fault(PhoneSignatureFault fault, const std::optional<protocol::ReturnedSignature>& sig) {
  switch (fault) {
    case PhoneSignatureFault::missing:
      log::error(k_target, "remote sign approved but karveld returned no signature");
      return;
    case PhoneSignatureFault::not_ed25519:
      log::error(k_target,
                 "remote sign approved but returned signature algorithm is not Ed25519 (MVP is "
                 "Ed25519-only)",
                 {{"algorithm", protocol::variant_name(sig->algorithm)}});
      return;
    case PhoneSignatureFault::bad_hex:
      log::error(k_target, "remote sign approved but sig_hex was not a valid 64-byte hex string");
      return;
    case PhoneSignatureFault::does_not_verify:
      log::error(k_target,
                 "remote sign approved but the returned signature does not verify against the "
                 "requested key; refusing to hand it to the client");
      return;
  }
}

}  // namespace

std::expected<std::array<std::uint8_t, 64>, PhoneSignatureFault> check_phone_signature(
    const std::optional<protocol::ReturnedSignature>& signature,
    const std::array<std::uint8_t, 32>& public_key, ByteView data) {
  if (!signature) return std::unexpected(PhoneSignatureFault::missing);
  if (signature->algorithm != protocol::KeyAlgorithm::Ed25519)
    return std::unexpected(PhoneSignatureFault::not_ed25519);
  const std::optional<Bytes> raw = base::hex_decode(signature->sig_hex);
  // A failed decode and a decode of the wrong length both count as bad_hex; 128 hex digits give
  // the required 64 bytes.
  if (!raw || raw->size() != 64) return std::unexpected(PhoneSignatureFault::bad_hex);
  std::array<std::uint8_t, 64> out{};
  std::copy(raw->begin(), raw->end(), out.begin());
  // Verification uses the configured public key and the request's own data; the daemon supplies
  // only the signature bytes.
  if (!verify_strict(public_key, data, out))
    return std::unexpected(PhoneSignatureFault::does_not_verify);
  return out;
}

asio::awaitable<AgentIoResult<AgentFrame>> handle_remote_sign(
    SignRequest request, RemoteKey key, const VerifiedDestination* destination,
    const ProxySettings& settings, const std::optional<Bytes>& kept_binding,
    const std::optional<CallerContext>& caller) {
  // Everything that reads the caller's objects happens before the first suspension.
  SignSituation situation;
  situation.destination = destination;
  if (kept_binding) situation.session_bind = *kept_binding;
  situation.caller = caller ? &*caller : nullptr;
  situation.local_user = proxy_local_user();
  const PhoneKeyRef key_ref{key.fingerprint, key.key_blob, key.label};
  protocol::RequestKeys keys = protocol::new_request_keys();
  protocol::ApprovalRequest approval =
      build_phone_approval_request(request, key_ref, approval_options(settings), situation,
                                   keys.request_id, std::move(keys.challenge));
  log::info(
      k_target, "remote sign request",
      {{"fingerprint", key.fingerprint}, {"payload_type", approval.sign_payload->payload_type}});

  // The socket path is copied so that the string moved into the call is a local, not the settings'
  // field.
  std::string daemon = settings.karveld_socket;
  auto response = co_await daemon_round_trip(std::move(daemon), std::move(approval));
  if (!response) {
    // An abandoned wait returns before any logging or outcome record, so nothing more is logged
    // for a client that has gone.
    if (response.error().stage == RoundTripError::Stage::abandoned)
      co_return std::unexpected(abandoned_error());
    log::error(k_target, fmt::format("karveld request failed for remote sign: {}; denying",
                                     response.error().error.message()));
    // A connect or exchange failure answers with failure here without recording an outcome, unlike
    // the backing road, which records failed.
    co_return agent_failure();
  }

  const DaemonOutcome outcome = outcome_of(response->decision);
  // The outcome is recorded before the signature check, so an approval whose signature is later
  // rejected still counts as approved.
  record_daemon_outcome(settings, SignRoad::phone, outcome);
  if (outcome != DaemonOutcome::approved) {
    log::info(k_target, "remote sign request not approved",
              {{"decision", log::Plain{protocol::variant_name(response->decision)}}});
    co_return agent_failure();
  }

  const auto signature = check_phone_signature(response->signature, key.public_key, request.data);
  if (!signature) {
    log_fault(signature.error(), response->signature);
    co_return agent_failure();
  }
  log::info(k_target, "remote sign request approved; returning device signature");
  // The verified 64 bytes are encoded as the payload of the sign response.
  co_return AgentFrame{k_agent_sign_response, encode_ed25519_signature(*signature)};
}

}  // namespace karvel::sshagent
