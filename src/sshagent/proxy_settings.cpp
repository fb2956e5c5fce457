/*
 * Builds the per-connection settings from the configuration and start-up results, then answers the
 * questions the sign roads ask of them: which phone-held key a blob names, which options shape an
 * approval request, and whether a daemon outcome goes into the shared outcome marker. Settings
 * built here leave caller_context and outcome_marker unset. Only remote_keys is allocated, so
 * every copy of the settings shares one key list.
 */
#include "sshagent/proxy_settings.hpp"

#include <algorithm>

namespace karvel::sshagent {

ProxySettings make_proxy_settings(const Config& config, std::optional<std::string> backing_agent,
                                  std::vector<DestinationPin> signing_policy,
                                  std::vector<RemoteKey> remote_keys) {
  ProxySettings s;
  s.karveld_socket = config.karveld_socket;
  s.allowed_key_fingerprints = config.allowed_key_fingerprints;
  s.signing_policy = std::move(signing_policy);
  s.backing_agent = std::move(backing_agent);
  s.remote_host_hint = config.remote_host_hint;
  // The keys are moved into one shared pointer to const, so copying the settings for a connection
  // copies the pointer, not the key list.
  s.remote_keys = std::make_shared<const std::vector<RemoteKey>>(std::move(remote_keys));
  s.remote_sign_timeout_secs = config.remote_sign_timeout_secs;
  s.always_require_approval = config.always_require_approval;
  s.ssh_auth_only = config.ssh_auth_only;
  s.agentauth_only = config.agentauth_only;
  s.wait_until_decided = config.wait_until_decided;
  return s;
}

const RemoteKey* find_remote_key(const ProxySettings& settings, ByteView key_blob) {
  // A null remote_keys, possible in settings built elsewhere, reads as no phone-held keys.
  if (!settings.remote_keys) return nullptr;
  for (const RemoteKey& key : *settings.remote_keys) {
    if (std::ranges::equal(key.key_blob, key_blob)) return &key;
  }
  return nullptr;
}

ApprovalOptions approval_options(const ProxySettings& settings) {
  ApprovalOptions out;
  out.remote_host_hint = settings.remote_host_hint;
  out.timeout_secs = settings.remote_sign_timeout_secs;
  out.always_require_approval = settings.always_require_approval;
  out.agentauth_only = settings.agentauth_only;
  out.wait_until_decided = settings.wait_until_decided;
  return out;
}

bool outcome_marks_denial(SignRoad /*road*/, DaemonOutcome outcome) {
  switch (outcome) {
    case DaemonOutcome::denied:
      return true;
    case DaemonOutcome::failed:
      // A daemon that cannot be reached or fails its round trip is no one's refusal. The
      // backing road still logs and answers it as Denied, but the marker stays for people.
    case DaemonOutcome::approved:
    case DaemonOutcome::timed_out:
      return false;
  }
  // Reached only for a value outside the listed enumerators, which is never a denial.
  return false;
}

void record_daemon_outcome(const ProxySettings& settings, SignRoad road, DaemonOutcome outcome) {
  // The exchange stores unconditionally and drops the previous value, so repeated denials leave
  // the same marker value.
  if (settings.outcome_marker && outcome_marks_denial(road, outcome)) {
    settings.outcome_marker->exchange(k_outcome_denied);
  }
}

}  // namespace karvel::sshagent
