/*
 * Builds the approval request the daemon is asked for one SSH sign request, in two variants: keys
 * held by the backing agent and keys held on the phone. Both start from base_request and take
 * title, body and intent from classify_sign_data. A verified destination then overrides those with
 * a connection description written from the caller's context. The backing variant records key and
 * data hashes in the context and may switch to the agentauth wording; the phone variant adds the
 * key reference and the base64 payload the phone must sign.
 */
#include "sshagent/approval_request.hpp"

#include "base/base64.hpp"
#include "protocol/request_lifetime.hpp"
#include "sshagent/classify.hpp"

namespace karvel::sshagent {
namespace {

// A later entry with the same key replaces the earlier one.
void put(protocol::Context& context, std::string_view key, base::JsonValue value) {
  context.insert_or_assign(std::string(key), std::move(value));
}

// Unlike put, this takes a whole map; when a key is already in context, the entry from entries
// wins.
void merge(protocol::Context& context, protocol::Context entries) {
  for (auto& [key, value] : entries) context.insert_or_assign(key, std::move(value));
}

// Joins the remote user and the label, e.g. remote_user "deploy" and label "build-host" give
// "deploy@build-host", the text describe_ssh_connection puts in its titles.
std::string destination_text(const VerifiedDestination& destination) {
  return destination.remote_user + "@" + destination.label;
}

// Fields go in the same order describe_login uses for SshAuth: fingerprint, host, remote user,
// local user. Here the verified label stands where the configured hint would otherwise go.
protocol::intent::SshAuth verified_intent(std::string_view key_fingerprint,
                                          const VerifiedDestination& destination,
                                          const std::string& local_user) {
  return {std::string(key_fingerprint), destination.label, destination.remote_user, local_user};
}

// The fields every request shares.
protocol::ApprovalRequest base_request(const ApprovalOptions& options, base::Uuid request_id,
                                       std::string challenge) {
  protocol::ApprovalRequest out;
  out.request_id = request_id;
  out.timeout_secs = options.timeout_secs;
  // Inverted: always_require_approval set to true gives allow_auto_approve false.
  out.allow_auto_approve = !options.always_require_approval;
  out.challenge = std::move(challenge);
  return out;
}

}  // namespace

protocol::RequestCategory backing_request_category(ByteView data, bool agentauth_only) {
  // agentauth_only decides before the data is looked at, so even an SSHSIG preimage counts as Sudo
  // under it.
  if (agentauth_only) return protocol::RequestCategory::Sudo;
  return ssh_sign_kind(data) == SshSignKind::SshSigning ? protocol::RequestCategory::SshSigning
                                                        : protocol::RequestCategory::SshAuth;
}

base::JsonValue session_binding_json(ByteView session_bind) {
  base::JsonValue bytes = base::JsonValue::array();
  // Each byte becomes its own JSON number, e.g. bytes 0x01 0xff give {"binding_message": [1,
  // 255]}; an empty payload gives an empty array.
  for (std::uint8_t b : session_bind) bytes.push_back(static_cast<std::uint64_t>(b));
  base::JsonValue out = base::JsonValue::object();
  out["binding_message"] = std::move(bytes);
  return out;
}

protocol::ApprovalRequest build_backing_approval_request(const SignRequest& request,
                                                         const ApprovalOptions& options,
                                                         const SignSituation& situation,
                                                         base::Uuid request_id,
                                                         std::string challenge) {
  // Computes the fingerprint once from the key blob and forwards to the overload below, which does
  // all the work.
  return build_backing_approval_request(request, ssh_fingerprint(request.key_blob), options,
                                        situation, request_id, std::move(challenge));
}

protocol::ApprovalRequest build_backing_approval_request(
    const SignRequest& request, std::string_view key_fingerprint, const ApprovalOptions& options,
    const SignSituation& situation, base::Uuid request_id, std::string challenge) {
  protocol::ApprovalRequest out = base_request(options, request_id, std::move(challenge));
  out.category = backing_request_category(request.data, options.agentauth_only);

  const std::string fingerprint(key_fingerprint);
  const std::string data_hash = signing_data_hash(request);
  auto& context = out.context;
  put(context, "key_fingerprint", fingerprint);
  put(context, "signing_data_hash", data_hash);
  put(context, "ssh_flags", static_cast<std::uint64_t>(request.flags));

  // Later blocks may replace title, body and intent, so their order sets what the operator sees:
  // classification first, then a verified destination, then agentauth_only, the last one that
  // applies winning.
  SignDescription described =
      classify_sign_data(request.data, fingerprint, options.remote_host_hint, situation.local_user);
  out.title = std::move(described.title);
  out.body = std::move(described.body);
  out.intent = std::move(described.intent);
  // Adds what the login request itself claims: remote user, session hash, the unverified flag and
  // any asserted host key hash. These keys differ from the three put above, so none of those is
  // overwritten.
  merge(context, asserted_destination_context(request.data));

  if (const VerifiedDestination* destination = situation.destination) {
    // A default CallerContext stands in when the connection has none, so describe_ssh_connection
    // falls to its generic "Connect to" wording.
    const CallerContext none;
    auto shown = describe_ssh_connection(situation.caller ? *situation.caller : none,
                                         destination_text(*destination), false);
    out.title = std::move(shown.title);
    out.body = std::move(shown.body);
    out.intent = verified_intent(fingerprint, *destination, situation.local_user);
    // These agent-verified entries come in addition to the asserted entries merged above, which
    // stay as they were.
    put(context, "ssh_destination_verified_by_agent", true);
    put(context, "ssh_host_key_fingerprint", destination->host_key_fingerprint);
    put(context, "ssh_destination_label", destination->label);
    put(context, "ssh_session_binding_v1", session_binding_json(situation.session_bind));
  }

  // Replaces title and body again, even after a verified destination, but keeps that destination's
  // intent. The data hash doubles as the nonce entry.
  if (options.agentauth_only) {
    auto shown = agentauth_presentation(options.remote_host_hint, fingerprint, data_hash);
    out.title = std::move(shown.title);
    out.body = std::move(shown.body);
    put(context, k_agentauth_nonce_key, data_hash);
  }

  if (situation.caller) put(context, k_caller_tag_key, caller_context_json(*situation.caller));
  put(context, "ssh_signing_location", "backing");
  if (options.wait_until_decided) protocol::insert_lifetime_until_decided(context);
  return out;
}

protocol::ApprovalRequest build_phone_approval_request(
    const SignRequest& request, const PhoneKeyRef& key, const ApprovalOptions& options,
    const SignSituation& situation, base::Uuid request_id, std::string challenge) {
  protocol::ApprovalRequest out = base_request(options, request_id, std::move(challenge));
  out.category = protocol::RequestCategory::RemoteSign;

  SignDescription described = classify_sign_data(request.data, key.fingerprint,
                                                 options.remote_host_hint, situation.local_user);
  out.title = std::move(described.title);
  out.body = std::move(described.body);
  out.intent = std::move(described.intent);

  auto& context = out.context;
  // Assigns rather than merges, so the context starts from the asserted destination entries alone,
  // and everything below is added on top.
  context = asserted_destination_context(request.data);
  put(context, "ssh_signing_location", "phone");
  if (situation.caller) put(context, k_caller_tag_key, caller_context_json(*situation.caller));

  if (const VerifiedDestination* destination = situation.destination) {
    const CallerContext none;
    auto shown = describe_ssh_connection(situation.caller ? *situation.caller : none,
                                         destination_text(*destination), true);
    out.title = std::move(shown.title);
    out.body = std::move(shown.body);
    out.intent = verified_intent(key.fingerprint, *destination, situation.local_user);
    put(context, "ssh_session_binding_v1", session_binding_json(situation.session_bind));
    put(context, "ssh_host_key_fingerprint", destination->host_key_fingerprint);
  }
  if (options.wait_until_decided) protocol::insert_lifetime_until_decided(context);

  // The phone key is always given as Ed25519, with the fingerprint and base64 key blob as its
  // material and the label as hint.
  out.required_key_ref =
      protocol::RequiredKeyRef{protocol::KeyAlgorithm::Ed25519,
                               protocol::material::SshFingerprint{
                                   std::string(key.fingerprint), base::base64_encode(key.key_blob)},
                               std::string(key.label)};
  // described.payload_type is still whole here, because only title, body and intent were moved out
  // of described above. The last field is left empty.
  out.sign_payload = protocol::SignPayload{base::base64_encode(request.data),
                                           std::move(described.payload_type), std::string()};
  return out;
}

}  // namespace karvel::sshagent
