#pragma once
// One sign attempt of an operation: what it is given, what it ends with, and the checks that
// every provider applies to the signature it brings back.

#include <asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>

#include "base/uuid.hpp"
#include "manager/compiled_config.hpp"
#include "sshagent/agent_proto.hpp"
#include "sshagent/caller_context.hpp"
#include "sshagent/session_bind.hpp"

namespace karvel::manager {

enum class AttemptKind { Signed, Rejected, Failed };
struct AttemptResult {
  AttemptKind kind = AttemptKind::Failed;
  base::Bytes signature;  // the SIGN_RESPONSE body when signed
};

// Everything one attempt needs; each attempt owns its copy, and all of them share the
// operation's configuration.
struct SignAttempt {
  ConfigRef config;
  std::string provider;
  sshagent::SignRequest request;
  std::string fingerprint;  // ssh_fingerprint of the request's key blob
  base::Bytes request_payload;
  base::Bytes session_bind;
  sshagent::CallerContext caller;
  base::Uuid operation_id;
};

// One attempt with one provider ("native", "phone" or a command provider's id); every
// problem is Failed.
asio::awaitable<AttemptResult> run_sign_attempt(SignAttempt attempt);

// Runs one attempt; run_sign_attempt in the program, a fake in tests.
using AttemptRunner = std::function<asio::awaitable<AttemptResult>(SignAttempt)>;

// The destination that the binding and the data to sign prove, first pin in policy order.
[[nodiscard]] std::optional<sshagent::VerifiedDestination> find_verified_destination(
    const CompiledConfig& config, const sshagent::SignRequest& request,
    const base::Bytes& session_bind);

// Whether a SIGN_RESPONSE body answers the request: any answer for a key that is not
// Ed25519; for Ed25519, flags 0 and a strict signature of the data by the key.
bool signature_answer_valid(const sshagent::SignRequest& request, base::ByteView answer);

}  // namespace karvel::manager
