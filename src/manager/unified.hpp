#pragma once
// The unified agent socket: one connection served from the native agent, phone-held keys and
// command providers, every sign request an operation of the manager.

#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>
#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "manager/config_records.hpp"
#include "manager/manager.hpp"
#include "sshagent/agent_frame.hpp"
#include "sshagent/agent_proto.hpp"
#include "sshagent/caller_context.hpp"
#include "sshagent/session_bind.hpp"

namespace karvel::manager {

using AgentSocket = asio::local::stream_protocol::socket;

// How long a native identity query may take.
inline constexpr std::chrono::seconds k_native_query_limit{2};

// One request to the native agent over a fresh connection: the session binding first when
// there is one (its answer read and dropped), then the request; the answer frame or the
// error that stopped the exchange. No time limit of its own.
asio::awaitable<sshagent::AgentIoResult<sshagent::AgentFrame>> forward_to_native_agent(
    std::uint8_t type, base::Bytes body, base::Bytes session_bind, std::string native_agent);

// The native agent's identities, or none when it fails or takes longer than 2 seconds.
asio::awaitable<std::vector<sshagent::AgentIdentity>> query_native_identities(
    base::Bytes session_bind, std::string native_agent);

// The keys offered on the agent socket: native, phone and command provider keys, filtered
// by the preference, credentials and session binding, without duplicates, in the order of
// identity_order and the preference.
asio::awaitable<std::vector<sshagent::AgentIdentity>> list_unified_identities(
    UnifiedConfig config, base::Bytes session_bind);
// The ordering and merging part of list_unified_identities, given the native identities.
std::vector<sshagent::AgentIdentity> unified_identities(
    const UnifiedConfig& config, const base::Bytes& session_bind,
    std::vector<sshagent::AgentIdentity> native);

// The destination that the binding and the data to sign prove, first pin in policy order.
std::optional<sshagent::VerifiedDestination> find_verified_destination(
    const UnifiedConfig& config, const sshagent::SignRequest& request,
    const base::Bytes& session_bind);

// Whether a SIGN_RESPONSE body answers the request: any answer for a key that is not
// Ed25519; for Ed25519, flags 0 and a strict signature of the data by the key.
bool signature_answer_valid(const sshagent::SignRequest& request, base::ByteView answer);

enum class AttemptKind { signed_, rejected, failed };
struct AttemptResult {
  AttemptKind kind = AttemptKind::failed;
  base::Bytes signature;  // the SIGN_RESPONSE body when signed
};

// Everything one attempt needs; each attempt owns its copy.
struct SignAttempt {
  UnifiedConfig config;
  std::string provider;
  sshagent::SignRequest request;
  base::Bytes request_payload;
  base::Bytes session_bind;
  sshagent::CallerContext caller;
  base::Uuid operation_id;
};

// One attempt with one provider; every problem is Failed.
asio::awaitable<AttemptResult> run_sign_attempt(SignAttempt attempt);

// Runs one attempt; run_sign_attempt in the program, a fake in tests.
using AttemptRunner = std::function<asio::awaitable<AttemptResult>(SignAttempt)>;

// The grace window after the first signature, in which a refusal still overrules it.
inline constexpr std::chrono::milliseconds k_signature_grace{40};

// The attempts of one operation. "sequence": one after another until one signs or refuses.
// "parallel" and "staggered": every provider at once (the i-th after i * stagger_ms), the
// first refusal wins, the first signature wins unless a refusal follows within 40 ms;
// every attempt has stopped when it returns. Cancelling it aborts every attempt.
asio::awaitable<AttemptResult> race_attempts(SignAttempt base, std::vector<std::string> providers,
                                             Mode mode, std::uint64_t stagger_ms, Manager manager,
                                             AttemptRunner runner);
// race_attempts with run_sign_attempt and the snapshot's stagger_ms.
asio::awaitable<AttemptResult> race_provider_attempts(SignAttempt base,
                                                      std::vector<std::string> providers, Mode mode,
                                                      Manager manager);

// Serves one accepted client until it leaves, breaks a rule or an I/O error ends it; the
// error is what ended it ("Agent belongs to another user" for a peer of another uid).
// Sign attempts go through runner (run_sign_attempt in the program, a fake in tests).
asio::awaitable<std::expected<void, std::string>> run_unified_connection(
    AgentSocket socket, Manager manager, AttemptRunner runner = run_sign_attempt);

// The connection task: run_unified_connection, with its error as the debug event "Agent
// client closed: {}".
asio::awaitable<void> serve_agent_client(AgentSocket socket, Manager manager);

}  // namespace karvel::manager
