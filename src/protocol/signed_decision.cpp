/*
 * Builds the bytes the daemon signs over a harness decision and checks a signed decision against
 * the request it answers. decision_envelope drops the signature member through decision_object,
 * canonicalises the rest and wraps it in three isoform fields: domain, two-byte version and
 * compact JSON. verify_signed_decision_at runs identity, binding, lifetime, route and expiry
 * checks, then decodes the key and signature and verifies the rebuilt envelope strictly. Each
 * failure returns its text at once, so the first failing check decides the message.
 */
#include "protocol/signed_decision.hpp"

#include "base/hex.hpp"
#include "base/try.hpp"
#include "crypto/ed25519.hpp"
#include "protocol/canonical.hpp"
#include "protocol/harness.hpp"
#include "protocol/json_forms.hpp"
#include "protocol/request_lifetime.hpp"

namespace karvel::protocol {
namespace {

// Field 1 of every envelope, so the same JSON under another domain gives different signed bytes.
constexpr std::string_view k_decision_domain = "karvel.harness.decision";

std::unexpected<std::string> fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

// Whether the approving source satisfies the route the approval asked for.
bool route_satisfied(const DecisionSource& source, Route route) {
  // A CLI override counts as a local factor and a device as a phone factor; Route::either accepts
  // both. Any other source alternative reaches the final false, whatever the route.
  if (std::holds_alternative<source::CliOverride>(source))
    return route == Route::local || route == Route::either;
  if (const auto* device = std::get_if<source::Device>(&source)) {
    // A device with an empty id satisfies no route, not even either.
    if (device->device_id.empty()) return false;
    return route == Route::phone || route == Route::either;
  }
  return false;
}

}  // namespace

base::JsonValue decision_object(const SignedHarnessDecision& decision) {
  // Every field but the last, the signature itself.
  base::JsonValue out = to_json_value(decision);
  // Relies on the signature being the last declared field; reordering the record would strip a
  // different member and change what is signed.
  out.erase(std::string(base::record_field_names<SignedHarnessDecision>().back()));
  return out;
}

std::expected<base::Bytes, std::string> decision_envelope(const SignedHarnessDecision& decision) {
  // A response that already carries its own signature, or any semantic version other than 1, gets
  // no envelope, so verification of it fails.
  if (decision.semantic_version != 1 || decision.response.signature.has_value())
    return fail("unsupported decision semantics/signature");

  // Field 2 holds the two bytes {1, 0} as the envelope version.
  const std::uint8_t version[2] = {1, 0};
  IsoformWriter writer;
  if (auto r = writer.put_bytes_field(1, LengthForm::Varint, base::as_bytes(k_decision_domain)); !r)
    return fail(isoform_error_name(r.error()));
  if (auto r = writer.put_fixed_field(2, version); !r) return fail(isoform_error_name(r.error()));
  // Canonicalising before the compact write makes the signed text depend only on the object's
  // content, not on member order.
  KARVEL_TRY_ASSIGN(auto canonical, canonical_json(decision_object(decision)));
  const std::string text = write_compact_json(canonical);
  if (auto r = writer.put_bytes_field(3, LengthForm::Varint, base::as_bytes(text)); !r)
    return fail(isoform_error_name(r.error()));
  return std::move(writer).take();
}

std::expected<void, std::string> verify_signed_decision_at(const SignedHarnessDecision& decision,
                                                           const ApprovalRequest& request,
                                                           base::UtcTime now) {
  const ApprovalResponse& response = decision.response;
  // Request id and challenge echo tie the response to this request before any digest or signature
  // work.
  if (response.request_id != request.request_id)
    return std::unexpected("response request_id mismatch: expected " +
                           request.request_id.to_string() + ", got " +
                           response.request_id.to_string());
  if (response.challenge_echo != request.challenge) return fail("challenge mismatch in response");

  // The approval specification comes from the request's context; a parse error is returned as is,
  // while an absent specification is its own failure.
  KARVEL_TRY_ASSIGN(auto approval, harness_approval_from_context(request.context));
  if (!approval) return fail("missing harness specification");
  if (decision.host_key_ed25519 != approval->host_key_ed25519)
    return fail("signed decision host/execution mismatch");
  // The digest is recomputed from the request's approval, so the decision must name the exact
  // execution the request described; both mismatches share one message.
  KARVEL_TRY_ASSIGN(auto digest, compute_execution_digest(*approval));
  if (decision.execution_digest != digest) return fail("signed decision host/execution mismatch");

  // Lifetime, route and expiry apply only to approvals; any other decision skips them but still
  // needs a valid signature.
  if (response.decision == Decision::Approved) {
    KARVEL_TRY_ASSIGN(bool until_decided, parse_request_lifetime(request.context));
    // Equality both ways: an until_decided request must carry exactly the far-future deadline, and
    // any other request must not. A malformed lifetime value fails first with its parse text.
    if (until_decided != is_far_future_deadline(decision.expires_at))
      return fail("signed decision lifetime mismatch (daemon upgrade required)");
    if (!route_satisfied(response.source, approval->route))
      return fail("approval factor does not satisfy the requested route");
    // Expiry is exclusive: now equal to expires_at already fails.
    if (!(now < decision.expires_at)) return fail("approval expired before consumption");
  }

  // Format checks come before the envelope is built; the key must decode to 32 bytes and the
  // signature to 64.
  const auto key = base::hex_decode(decision.host_key_ed25519);
  if (!key) return fail("bad signer key");
  if (key->size() != 32) return fail("bad signer key size");
  const auto signature = base::hex_decode(decision.signature_hex);
  if (!signature) return fail("bad signature");
  if (signature->size() != 64) return fail("bad signature size");
  // Runs after the size check, so a short key gets the size message and 32 bytes that are not a
  // curve point get this one.
  if (!crypto::is_ed25519_point(*key)) return fail("bad signer key");

  // The rebuilt envelope also refuses a response that carries a signature or a version other than
  // 1.
  KARVEL_TRY_ASSIGN(auto envelope, decision_envelope(decision));

  // libsodium's verifier is the strict one: S below the group order, neither R nor A of
  // small order, and [S]B - [k]A must encode to R exactly.
  if (!crypto::ed25519_verify_strict(*key, envelope, *signature))
    return fail("invalid daemon authorization signature");
  return {};
}

std::expected<void, std::string> verify_signed_decision(const SignedHarnessDecision& decision,
                                                        const ApprovalRequest& request) {
  // Reads the clock once; callers needing a fixed time use verify_signed_decision_at.
  return verify_signed_decision_at(decision, request, base::UtcTime::now());
}

}  // namespace karvel::protocol
