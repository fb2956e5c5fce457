/*
 * Handles one client sign request from start to finish. It parses the payload, finds the key's
 * fingerprint and runs the local policy checks. A phone-held key is then handed to
 * handle_remote_sign; a backing-agent key needs the daemon's approval, after which the original
 * payload is forwarded to the backing agent. Parse failures, refusals and daemon failures all
 * become SSH_AGENT_FAILURE, and only cancellation and backing-agent I/O errors come back as
 * errors.
 */
#include "sshagent/intercept.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/try.hpp"
#include "protocol/request_id.hpp"
#include "sshagent/approval_request.hpp"
#include "sshagent/classify.hpp"
#include "sshagent/daemon_round_trip.hpp"
#include "sshagent/phone_sign.hpp"
#include "sshagent/session_bind.hpp"
#include "sshagent/sign_checks.hpp"

namespace karvel::sshagent {
namespace {

namespace log = base::log;

constexpr std::string_view k_target = k_proxy_log_target;

// Local checks up to the road choice. nullopt: the request was refused (and logged when its
// refusal is one that is logged); otherwise the proved destination, if any.
struct Checked {
  // Stays empty when no signing policy is configured; only check_hostbound_for_sign sets it.
  std::optional<VerifiedDestination> destination;
};

[[nodiscard]] std::optional<Checked> check_locally(const SignRequest& request,
                                                   std::string_view fingerprint,
                                                   const ProxySettings& settings,
                                                   const std::optional<Bytes>& kept_binding) {
  // Keys outside the allowed list and requests that fail the agent-authentication checks
  // are refused silently.
  if (!fingerprint_allowed(settings.allowed_key_fingerprints, fingerprint)) return std::nullopt;
  // Under agentauth_only, a request passes only if it asks for an Ed25519 signature over exactly
  // 32 bytes with zero flags; anything else is refused without a log line.
  if (settings.agentauth_only &&
      (request.data.size() != 32 || request.flags != 0 ||
       key_algorithm_from_blob(request.key_blob) != protocol::KeyAlgorithm::Ed25519)) {
    return std::nullopt;
  }

  Checked out;
  if (!settings.signing_policy.empty()) {
    // When there is no kept binding, an empty byte view is checked instead; none must outlive the
    // check because input only views it.
    const Bytes none;
    const SignCheckInput input{kept_binding ? ByteView(*kept_binding) : ByteView(none),
                               request.data, request.key_blob};
    out.destination = check_hostbound_for_sign(input, settings.signing_policy);
    // A proved destination still fails if the request is not a consistent userauth request; the
    // log then shows Some(destination) rather than None, which tells the two refusals apart.
    if (!out.destination || !is_consistent_userauth_request(request)) {
      const std::string result =
          out.destination ? fmt::format("Some({})", debug_string(*out.destination)) : "None";
      log::warn(k_target, "destination signing policy rejected request",
                {{"result", log::Plain{result}}});
      return std::nullopt;
    }
  }
  // When a signing policy is set, the branch above has already required a consistent userauth
  // request, so this check adds refusals only when no policy is set.
  if (settings.ssh_auth_only && !is_consistent_userauth_request(request)) {
    log::warn(k_target,
              "login-only agent rejected non-authentication or inconsistent signing data");
    return std::nullopt;
  }
  return out;
}

// Asks the daemon about one request. nullopt when the wait was abandoned; a failure is
// logged and taken as Denied.
[[nodiscard]] asio::awaitable<std::optional<DaemonOutcome>> ask_daemon(
    const ProxySettings& settings, protocol::ApprovalRequest request) {
  // The socket path is copied because daemon_round_trip takes it by value and the settings must
  // stay untouched.
  std::string daemon = settings.karveld_socket;
  auto response = co_await daemon_round_trip(std::move(daemon), std::move(request));
  if (response) co_return outcome_of(response->decision);
  // Connect and exchange failures are each logged and then fall through to failed, which the
  // caller treats like any outcome other than approved.
  switch (response.error().stage) {
    case RoundTripError::Stage::abandoned:
      co_return std::nullopt;
    case RoundTripError::Stage::connect:
      log::error(k_target, fmt::format("failed to connect to karveld {}: {}; denying",
                                       display_socket_path(settings.karveld_socket),
                                       response.error().error.message()));
      break;
    case RoundTripError::Stage::exchange:
      log::error(k_target, fmt::format("karveld request failed: {}; denying",
                                       response.error().error.message()));
      break;
  }
  co_return DaemonOutcome::failed;
}

}  // namespace

std::string display_socket_path(std::string_view path) {
  std::string shown(path);
  // Only the first byte is replaced; for example, an abstract name "\0agent" is shown as "@agent".
  if (!shown.empty() && shown.front() == '\0') shown.front() = '@';
  return shown;
}

AgentFrame agent_failure() {
  return AgentFrame{k_agent_failure, {}};
}

asio::awaitable<AgentIoResult<AgentFrame>> handle_intercepted_sign(
    ByteView payload, const ProxySettings& settings, const std::optional<Bytes>& kept_binding,
    const std::optional<CallerContext>& caller, AgentStream* backing) {
  const std::optional<SignRequest> request = parse_sign_request(payload);
  if (!request) {
    log::warn(k_target, "failed to parse sign request payload; sending failure");
    co_return agent_failure();
  }
  // The key's fingerprint, worked out once: a phone-held key brings its own.
  const RemoteKey* remote = find_remote_key(settings, request->key_blob);
  // The remote key is looked up first so that a phone-held key reuses its stored fingerprint
  // instead of hashing the blob again.
  const std::string fingerprint = remote ? remote->fingerprint : ssh_fingerprint(request->key_blob);
  const std::optional<Checked> checked =
      check_locally(*request, fingerprint, settings, kept_binding);
  // A local refusal answers with failure without contacting the daemon.
  if (!checked) co_return agent_failure();
  const VerifiedDestination* destination = checked->destination ? &*checked->destination : nullptr;

  // A phone-held key takes the phone road even when a backing agent is configured.
  if (remote) {
    co_return co_await handle_remote_sign(*request, *remote, destination, settings, kept_binding,
                                          caller);
  }
  if (!backing) {
    log::warn(k_target,
              "sign request for an unknown key and no backing agent is configured; sending "
              "failure");
    co_return agent_failure();
  }

  log::info(k_target, "intercepted SSH sign request",
            {{"fingerprint", fingerprint},
             {"purpose", log::Plain{to_string(ssh_sign_kind(request->data))}}});

  SignSituation situation;
  situation.destination = destination;
  if (kept_binding) situation.session_bind = *kept_binding;
  situation.caller = caller ? &*caller : nullptr;
  situation.local_user = proxy_local_user();
  protocol::RequestKeys keys = protocol::new_request_keys();
  protocol::ApprovalRequest approval =
      build_backing_approval_request(*request, fingerprint, approval_options(settings), situation,
                                     keys.request_id, std::move(keys.challenge));

  const std::optional<DaemonOutcome> outcome = co_await ask_daemon(settings, std::move(approval));
  // When the wait was abandoned, no outcome is recorded and the caller must not write an answer.
  if (!outcome) co_return std::unexpected(abandoned_error());
  record_daemon_outcome(settings, SignRoad::backing, *outcome);

  // Both failed and timed_out end here; failed is logged as Denied, because only TimedOut has a
  // decision name of its own.
  if (*outcome != DaemonOutcome::approved) {
    const std::string_view decision = *outcome == DaemonOutcome::timed_out
                                          ? protocol::variant_name(protocol::Decision::TimedOut)
                                          : protocol::variant_name(protocol::Decision::Denied);
    log::info(k_target, "sign request not approved; sending SSH_AGENT_FAILURE",
              {{"decision", log::Plain{decision}}});
    co_return agent_failure();
  }

  log::info(k_target, "sign request approved; forwarding to backing agent");
  // The request goes on exactly as the client sent it, not re-encoded.
  KARVEL_CO_TRY(co_await write_agent_frame(backing->next_layer(), k_agentc_sign_request, payload));
  co_return co_await read_agent_frame(*backing);
}

}  // namespace karvel::sshagent
