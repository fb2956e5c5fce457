#pragma once
// The settings of one approval-proxy connection, fixed for its whole life, and the one rule
// on the outcome marker that the sign roads share with whoever built the settings.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sshagent/approval_request.hpp"
#include "sshagent/caller_context.hpp"
#include "sshagent/config.hpp"
#include "sshagent/remote_key.hpp"
#include "sshagent/session_bind.hpp"

namespace karvel::sshagent {

// A one-byte cell shared with whoever built the settings; the sign roads store
// k_outcome_denied into it.
using OutcomeMarker = std::atomic<std::uint8_t>;

// The value stored into the outcome marker when the daemon's answer counts as a denial.
inline constexpr std::uint8_t k_outcome_denied = 2;

struct ProxySettings {
  std::string karveld_socket;                         // path, or NUL + abstract name
  std::vector<std::string> allowed_key_fingerprints;  // empty admits every key
  std::vector<DestinationPin> signing_policy;         // pinning is on when not empty
  std::optional<std::string> backing_agent;           // path, or NUL + abstract name
  std::optional<CallerContext> caller_context;        // when set, used instead of the peer's
  std::optional<std::string> remote_host_hint;
  std::shared_ptr<const std::vector<RemoteKey>> remote_keys;  // shared read-only; null = none
  std::shared_ptr<OutcomeMarker> outcome_marker;              // null when absent
  std::uint32_t remote_sign_timeout_secs = k_default_remote_sign_timeout_secs;
  bool always_require_approval = false;
  bool ssh_auth_only = false;
  bool agentauth_only = false;
  bool wait_until_decided = false;
};

// The settings of the proxy program's connections, built once at start-up: the effective
// configuration with the chosen backing agent, the signing policy built from it and the parsed
// remote keys. Each connection takes a copy; the remote keys stay shared.
ProxySettings make_proxy_settings(const Config& config, std::optional<std::string> backing_agent,
                                  std::vector<DestinationPin> signing_policy,
                                  std::vector<RemoteKey> remote_keys);

// The first remote key whose blob equals key_blob byte for byte; null when none does.
const RemoteKey* find_remote_key(const ProxySettings& settings, ByteView key_blob);

// The settings that shape an approval request.
ApprovalOptions approval_options(const ProxySettings& settings);

// Which road a sign request took.
enum class SignRoad { backing, phone };

// How one daemon round trip ended: its decision, or failed when connecting or the exchange
// itself failed.
enum class DaemonOutcome { approved, denied, timed_out, failed };

// Whether this outcome of this road is recorded as a denial: a Denied decision on either
// road, and nothing else. A failed round trip is answered as Denied on the backing road, but
// it is not a person's refusal and is not recorded as one; TimedOut and Approved never are.
bool outcome_marks_denial(SignRoad road, DaemonOutcome outcome);

// Stores k_outcome_denied into the settings' outcome marker (when there is one) by an atomic
// exchange, if outcome_marks_denial says so. Nothing else ever writes the marker.
void record_daemon_outcome(const ProxySettings& settings, SignRoad road, DaemonOutcome outcome);

}  // namespace karvel::sshagent
