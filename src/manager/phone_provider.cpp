/*
 * Carries out a sign request through the phone. It first checks the configuration: remote signing
 * must not be paused, the destination must be verified, and the key must hold a grant. It then
 * builds a socket pair, spawns serve_proxy_client on one end with settings from
 * phone_proxy_settings, and talks to it on the other end as an agent client: the binding first,
 * then the sign request. The proxy records its outcome in a shared marker, which is read after the
 * exchange to tell a denial from other failures. Exceptions are caught and give a default
 * AttemptResult.
 */
#include "manager/phone_provider.hpp"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <exception>
#include <optional>

#include "sshagent/agent_frame.hpp"
#include "sshagent/proxy.hpp"
#include "sshagent/remote_key.hpp"
#include "sys/unix_socket.hpp"

namespace karvel::manager {
namespace {

using sys::socket_pair;
using sys::UnixSocket;

// The binding, then the sign request; the proxy's answer to the sign request, or nullopt when
// the exchange ended early (an I/O error, or a binding the proxy did not accept).
[[nodiscard]] asio::awaitable<std::optional<sshagent::AgentFrame>> converse(
    UnixSocket& socket, const PhoneAttempt& attempt) {
  // Unlike the native provider, this binding must be accepted: any answer other than SUCCESS ends
  // the exchange before the sign request is sent.
  auto bound = co_await sshagent::write_agent_frame(socket, sshagent::k_agentc_extension,
                                                    attempt.session_bind);
  if (!bound) co_return std::nullopt;
  auto bind_answer = co_await sshagent::read_agent_frame(socket);
  if (!bind_answer || bind_answer->type != sshagent::k_agent_success) co_return std::nullopt;
  auto asked = co_await sshagent::write_agent_frame(socket, sshagent::k_agentc_sign_request,
                                                    attempt.request_payload);
  if (!asked) co_return std::nullopt;
  auto answer = co_await sshagent::read_agent_frame(socket);
  if (!answer) co_return std::nullopt;
  co_return std::move(*answer);
}

asio::awaitable<AttemptResult> attempt_phone(PhoneAttempt& attempt) {
  const CompiledConfig& config = *attempt.config;
  if (config.agent().pause_remote) co_return AttemptResult{};
  const auto destination = find_verified_destination(config, attempt.request, attempt.session_bind);
  if (!destination) co_return AttemptResult{};
  // With native approval no remote grant is checked; the key's credential already chose this path.
  if (!attempt.native_approval &&
      !remote_grant_allows(config, attempt.fingerprint, destination->label))
    co_return AttemptResult{};

  const auto executor = co_await asio::this_coro::executor;
  auto pair = socket_pair(executor);
  // Failing to create the pair gives a default result, with no proxy spawned.
  if (!pair) co_return AttemptResult{};
  UnixSocket mine = std::move(pair->first);
  UnixSocket proxy_end = std::move(pair->second);

  // Starts at 0, and the proxy may write its outcome into it; both sides hold the pointer, so the
  // cell outlives whichever finishes first.
  auto cell = std::make_shared<sshagent::OutcomeMarker>(0);
  sshagent::ProxySettings settings = phone_proxy_settings(attempt, cell);
  // Not tied to this attempt's cancellation: the proxy ends by itself once it reads the end
  // of the stream from our closed end, abandoning whatever it still waits for.
  asio::co_spawn(executor, sshagent::serve_proxy_client(std::move(proxy_end), std::move(settings)),
                 asio::detached);

  std::optional<sshagent::AgentFrame> answer;
  try {
    // Exceptions are caught here so that our end is closed below in every case, which lets the
    // detached proxy end.
    answer = co_await converse(mine, attempt);
  } catch (const std::exception&) {
    answer.reset();
  }
  std::error_code ignored;
  mine.close(ignored);

  // A sign response still counts only when its signature checks against the original request.
  if (answer && answer->type == sshagent::k_agent_sign_response &&
      signature_answer_valid(attempt.request, answer->payload)) {
    co_return AttemptResult{AttemptKind::Signed, std::move(answer->payload)};
  }
  // The proxy's write of the cell precedes its answer, and so our last read.
  if (cell->load() == sshagent::k_outcome_denied)
    co_return AttemptResult{AttemptKind::Rejected, {}};
  // No answer, a refused binding or an unchecked signature with no denial recorded all end here.
  co_return AttemptResult{};
}

}  // namespace

PhoneAttempt phone_attempt_of(SignAttempt attempt, bool native_approval) {
  return PhoneAttempt{std::move(attempt.config),
                      std::move(attempt.request),
                      std::move(attempt.fingerprint),
                      std::move(attempt.request_payload),
                      std::move(attempt.session_bind),
                      std::move(attempt.caller),
                      native_approval};
}

// Grants map a key fingerprint to labels, which must match exactly; an unknown fingerprint allows
// nothing.
bool remote_grant_allows(const CompiledConfig& config, const std::string& fingerprint,
                         const std::string& label) {
  const auto& grants = config.agent().remote_grants;
  const auto entry = grants.find(fingerprint);
  if (entry == grants.end()) return false;
  return std::ranges::find(entry->second, label) != entry->second.end();
}

sshagent::ProxySettings phone_proxy_settings(const PhoneAttempt& attempt,
                                             std::shared_ptr<sshagent::OutcomeMarker> cell) {
  const sshagent::Config& config = attempt.config->ssh_agent();
  sshagent::ProxySettings s;
  s.karveld_socket = config.karveld_socket;
  s.signing_policy = attempt.config->pins;
  s.caller_context = attempt.caller;
  // With native approval the proxy may use only this one key, signs through the native agent and
  // offers no remote keys; otherwise it uses the configured fingerprints and remote keys.
  if (attempt.native_approval) {
    s.allowed_key_fingerprints = {attempt.fingerprint};
    s.backing_agent = attempt.config->agent().native_agent;
    s.remote_keys = std::make_shared<const std::vector<sshagent::RemoteKey>>();
  } else {
    s.allowed_key_fingerprints = config.allowed_key_fingerprints;
    s.remote_keys = attempt.config->remote_keys;
  }
  s.outcome_marker = std::move(cell);
  s.remote_sign_timeout_secs = config.remote_sign_timeout_secs;
  // These three flags are the same on both paths.
  s.always_require_approval = true;
  s.ssh_auth_only = true;
  s.agentauth_only = false;
  s.wait_until_decided = config.wait_until_decided;
  return s;
}

// attempt lives in this frame while attempt_phone uses it by reference; any exception escaping it
// becomes a default result.
asio::awaitable<AttemptResult> run_phone_attempt(PhoneAttempt attempt) {
  try {
    co_return co_await attempt_phone(attempt);
  } catch (const std::exception&) {
  }
  co_return AttemptResult{};
}

}  // namespace karvel::manager
