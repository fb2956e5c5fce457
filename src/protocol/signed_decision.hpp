#pragma once
// The daemon's Ed25519-signed decision on a harness approval: the decision envelope it
// signs and the client-side check that binds the decision to the request, the exact tool
// call, the requested lifetime and route, the time of use and the host key.

#include <expected>
#include <string>

#include "base/bytes.hpp"
#include "base/json.hpp"
#include "protocol/records.hpp"

namespace karvel::protocol {

// The object the daemon signs (before canonicalisation): the decision's JSON form
// (json_forms.hpp) without its last member, the signature.
base::JsonValue decision_object(const SignedHarnessDecision& decision);

// The signed bytes: domain "karvel.harness.decision", version 1, canonical decision
// object. Fails with "unsupported decision semantics/signature" unless semantic_version is
// 1 and the response carries no signature.
[[nodiscard]] std::expected<base::Bytes, std::string> decision_envelope(
    const SignedHarnessDecision& decision);

// Checks a signed decision against the request it answers, in a fixed order, and returns
// the first failure's text (request id, challenge, approval, host key and digest,
// lifetime, route, expiry, key and signature formats, envelope, strict signature).
[[nodiscard]] std::expected<void, std::string> verify_signed_decision(
    const SignedHarnessDecision& decision, const ApprovalRequest& request);

// The same check with the current time supplied by the caller.
[[nodiscard]] std::expected<void, std::string> verify_signed_decision_at(
    const SignedHarnessDecision& decision, const ApprovalRequest& request, base::UtcTime now);

}  // namespace karvel::protocol
