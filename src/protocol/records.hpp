#pragma once
// The records exchanged with the approval daemon: what clients send (approval requests and
// the descriptive records they carry, pings, policy queries, cancellations, local decisions)
// and what the daemon sends back (decisions, acknowledgements, refusals, the local inbox,
// the host identity and signed harness decisions).
//
// Conventions:
// - Fields are declared in wire order and carry their wire names.
// - Optional fields are std::optional; whether an absent one is written as nil or left out
//   is the writer's business (encode.hpp).
// - Unit enumerations are `enum class` with the variants in declared order, so the
//   underlying value is the variant index; variant_name() gives the wire name.
// - Tagged enumerations (SignatureIntent, KeyPublicMaterial, DecisionSource) are plain
//   std::variant aliases over small structs in their own namespaces (intent::, material::,
//   source::); the alternative order is the declared variant order, so index() is the
//   variant index, and variant_name() gives the wire name.
// - A request context maps text to JSON value; std::map iterates in key order, which is
//   one valid order for the unordered wire map.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"

namespace karvel::protocol {

using base::JsonValue;
using base::UtcTime;
using base::Uuid;

// Extension entries of a request, under dotted versioned keys.
using Context = std::map<std::string, JsonValue>;

// ---------------------------------------------------------------------------------------
// Unit enumerations. Each has k_<name>_variants (wire names by index) and variant_name().

enum class RequestCategory : std::uint8_t {
  SshSigning,
  SshAuth,
  Sudo,
  CryptoSign,
  AgentTool,
  Manual,
  RemoteSign,
};
inline constexpr std::array<std::string_view, 7> k_request_category_variants{
    "SshSigning", "SshAuth", "Sudo", "CryptoSign", "AgentTool", "Manual", "RemoteSign"};

enum class KeyAlgorithm : std::uint8_t { Ed25519, Secp256k1, Secp256r1, RsaPkcs1, RsaPss };
inline constexpr std::array<std::string_view, 5> k_key_algorithm_variants{
    "Ed25519", "Secp256k1", "Secp256r1", "RsaPkcs1", "RsaPss"};

enum class Decision : std::uint8_t { Approved, Denied, TimedOut };
inline constexpr std::array<std::string_view, 3> k_decision_variants{"Approved", "Denied",
                                                                     "TimedOut"};

enum class CancellationBy : std::uint8_t { Client, ClientDisconnect, Admin, Device };
inline constexpr std::array<std::string_view, 4> k_cancellation_by_variants{
    "Client", "ClientDisconnect", "Admin", "Device"};

enum class ErrorCode : std::uint8_t {
  RateLimited,
  Unauthorized,
  UnknownMessageType,
  MalformedPayload,
  UnknownRequest,
  Internal,
};
inline constexpr std::array<std::string_view, 6> k_error_code_variants{
    "RateLimited",      "Unauthorized",   "UnknownMessageType",
    "MalformedPayload", "UnknownRequest", "Internal"};

enum class PolicyAction : std::uint8_t { Approve, Deny, RequireHuman };
inline constexpr std::array<std::string_view, 3> k_policy_action_variants{"Approve", "Deny",
                                                                          "RequireHuman"};

enum class SessionState : std::uint8_t {
  PolicyEvaluation,
  AutoDecided,
  AwaitingNotification,
  Pending,
  NotifyFailed,
  Resolved,
  TimedOut,
};
inline constexpr std::array<std::string_view, 7> k_session_state_variants{
    "PolicyEvaluation", "AutoDecided", "AwaitingNotification", "Pending", "NotifyFailed",
    "Resolved",         "TimedOut"};

// The wire name of a unit variant ("TimedOut").
constexpr std::string_view variant_name(RequestCategory v) {
  return k_request_category_variants[static_cast<std::size_t>(v)];
}
constexpr std::string_view variant_name(KeyAlgorithm v) {
  return k_key_algorithm_variants[static_cast<std::size_t>(v)];
}
constexpr std::string_view variant_name(Decision v) {
  return k_decision_variants[static_cast<std::size_t>(v)];
}
constexpr std::string_view variant_name(CancellationBy v) {
  return k_cancellation_by_variants[static_cast<std::size_t>(v)];
}
constexpr std::string_view variant_name(ErrorCode v) {
  return k_error_code_variants[static_cast<std::size_t>(v)];
}
constexpr std::string_view variant_name(PolicyAction v) {
  return k_policy_action_variants[static_cast<std::size_t>(v)];
}
constexpr std::string_view variant_name(SessionState v) {
  return k_session_state_variants[static_cast<std::size_t>(v)];
}

// ---------------------------------------------------------------------------------------
// Descriptive records carried by a request.

// A sign-in-with-Ethereum message; its times are texts as the message states them.
struct SiweFields {
  std::string domain;
  std::string address;
  std::optional<std::string> statement;
  std::string uri;
  std::string version;
  std::uint64_t chain_id = 0;
  std::string nonce;
  std::string issued_at;
  std::optional<std::string> expiration_time;
  std::optional<std::string> not_before;
  std::optional<std::string> request_id;
  std::vector<std::string> resources;
  bool operator==(const SiweFields&) const = default;
};

// A decoded contract call.
struct DecodedCall {
  std::string selector_hex;
  std::optional<std::string> function_name;
  JsonValue args_json;
  bool operator==(const DecodedCall&) const = default;
};

// The variants of SignatureIntent, in declared order (internally tagged by "kind").
namespace intent {
struct GitCommit {
  std::string key_fingerprint;
  std::string repo_path;
  std::optional<std::string> branch;
  std::string commit_summary;
  std::string commit_body;
  std::string commit_hash_preimage_b64;
  std::vector<std::string> parents;
  std::vector<std::string> changed_files;
  bool operator==(const GitCommit&) const = default;
};
struct GitTag {
  std::string key_fingerprint;
  std::string repo_path;
  std::string tag_name;
  std::string tag_message;
  std::string target_commit;
  bool operator==(const GitTag&) const = default;
};
struct SshAuth {
  std::string key_fingerprint;
  std::string remote_host;
  std::string remote_user;
  std::string local_user;
  bool operator==(const SshAuth&) const = default;
};
struct EthTransaction {
  std::string from;
  std::optional<std::string> to;
  std::string value_wei;
  std::string data_hex;
  std::uint64_t chain_id = 0;
  std::string gas;
  std::optional<std::string> max_fee_per_gas;
  std::optional<std::string> max_priority_fee;
  std::uint64_t nonce = 0;
  std::optional<DecodedCall> decoded;
  bool operator==(const EthTransaction&) const = default;
};
struct EthPersonalSign {
  std::string address;
  std::optional<std::string> message_utf8;
  std::string message_hex;
  std::optional<SiweFields> siwe;
  bool operator==(const EthPersonalSign&) const = default;
};
struct EthTypedData {
  std::string address;
  JsonValue typed_data_json;
  bool operator==(const EthTypedData&) const = default;
};
struct Sudo {
  std::string unix_user;
  std::string target_user;
  std::string command;
  std::string hostname;
  bool operator==(const Sudo&) const = default;
};
struct AgentTool {
  std::string agent_name;
  std::string tool_name;
  JsonValue tool_args;
  std::string cwd;
  bool operator==(const AgentTool&) const = default;
};
struct Generic {
  std::string title;
  std::string body;
  bool operator==(const Generic&) const = default;
};
}  // namespace intent

// What is being signed; index() is the variant index (GitCommit = 0 ... Generic = 8).
using SignatureIntent =
    std::variant<intent::GitCommit, intent::GitTag, intent::SshAuth, intent::EthTransaction,
                 intent::EthPersonalSign, intent::EthTypedData, intent::Sudo, intent::AgentTool,
                 intent::Generic>;
inline constexpr std::array<std::string_view, 9> k_signature_intent_variants{
    "GitCommit",    "GitTag", "SshAuth",   "EthTransaction", "EthPersonalSign",
    "EthTypedData", "Sudo",   "AgentTool", "Generic"};

// The variants of KeyPublicMaterial, in declared order (internally tagged by "kind").
namespace material {
struct SshFingerprint {
  std::string fingerprint;
  std::string pubkey_blob_b64;
  bool operator==(const SshFingerprint&) const = default;
};
struct EvmAddress {
  std::string address_hex;
  bool operator==(const EvmAddress&) const = default;
};
struct X509SpkiSha256 {
  std::string digest_hex;
  bool operator==(const X509SpkiSha256&) const = default;
};
struct Raw {
  std::string bytes_b64;
  bool operator==(const Raw&) const = default;
};
}  // namespace material

// A key's public material; index() is the variant index (SshFingerprint = 0 ... Raw = 3).
using KeyPublicMaterial = std::variant<material::SshFingerprint, material::EvmAddress,
                                       material::X509SpkiSha256, material::Raw>;
inline constexpr std::array<std::string_view, 4> k_key_public_material_variants{
    "SshFingerprint", "EvmAddress", "X509SpkiSha256", "Raw"};

// The key a signature must come from.
struct RequiredKeyRef {
  KeyAlgorithm algorithm = KeyAlgorithm::Ed25519;
  KeyPublicMaterial public_material;
  std::optional<std::string> hint;
  bool operator==(const RequiredKeyRef&) const = default;
};

// The bytes a phone-held key is to sign.
struct SignPayload {
  std::string data;
  std::string payload_type;
  std::string display_hash;
  bool operator==(const SignPayload&) const = default;
};

// ---------------------------------------------------------------------------------------
// Records that clients send.

// Frame type 0x01. requester_pid is written as nil when absent; intent, required_key_ref
// and sign_payload are left out when absent.
struct ApprovalRequest {
  Uuid request_id;
  RequestCategory category = RequestCategory::SshSigning;
  std::string title;
  std::string body;
  Context context;
  std::uint32_t timeout_secs = 0;
  bool allow_auto_approve = false;
  std::string challenge;
  std::optional<std::uint32_t> requester_pid;
  std::optional<SignatureIntent> intent;
  std::optional<RequiredKeyRef> required_key_ref;
  std::optional<SignPayload> sign_payload;
  bool operator==(const ApprovalRequest&) const = default;
};

// Frame type 0x10.
struct PolicyQuery {
  RequestCategory category = RequestCategory::SshSigning;
  Context context;
  bool operator==(const PolicyQuery&) const = default;
};

// Frame type 0x20.
struct Ping {
  std::uint64_t nonce = 0;
  bool operator==(const Ping&) const = default;
};

// Frame type 0x03: the requester withdraws its own request.
struct CancelRequest {
  Uuid request_id;
  std::optional<std::string> reason;
  bool operator==(const CancelRequest&) const = default;
};

// Frame type 0x32: cancel any request with the administrator token.
// The token is a secret: never log or print this record.
struct AdminCancel {
  Uuid request_id;
  std::optional<std::string> admin_token;
  std::optional<std::string> reason;
  bool operator==(const AdminCancel&) const = default;
};

// Frame type 0x35: a trusted local approve or deny.
struct LocalDecision {
  Uuid request_id;
  std::string challenge;
  std::string execution_digest;
  Decision decision = Decision::Denied;
  bool operator==(const LocalDecision&) const = default;
};

// ---------------------------------------------------------------------------------------
// Records that the daemon sends.

// The variants of DecisionSource, in declared order (externally tagged).
namespace source {
struct NotificationButton {
  std::string backend;
  std::optional<std::string> device_token;
  bool operator==(const NotificationButton&) const = default;
};
struct PolicyAutoApprove {
  std::string rule_id;
  bool operator==(const PolicyAutoApprove&) const = default;
};
struct PolicyAutoDeny {
  std::string rule_id;
  bool operator==(const PolicyAutoDeny&) const = default;
};
struct CliOverride {
  bool operator==(const CliOverride&) const = default;
};
struct Timeout {
  bool operator==(const Timeout&) const = default;
};
struct NotifyFailed {
  bool operator==(const NotifyFailed&) const = default;
};
struct Device {
  std::string device_id;
  bool operator==(const Device&) const = default;
};
struct Cancelled {
  CancellationBy by = CancellationBy::Client;
  bool operator==(const Cancelled&) const = default;
};
struct NoSuchKey {
  bool operator==(const NoSuchKey&) const = default;
};
}  // namespace source

// Who or what decided; index() is the variant index (NotificationButton = 0 ... NoSuchKey = 8).
// CliOverride, Timeout, NotifyFailed and NoSuchKey are unit variants.
using DecisionSource =
    std::variant<source::NotificationButton, source::PolicyAutoApprove, source::PolicyAutoDeny,
                 source::CliOverride, source::Timeout, source::NotifyFailed, source::Device,
                 source::Cancelled, source::NoSuchKey>;
inline constexpr std::array<std::string_view, 9> k_decision_source_variants{"NotificationButton",
                                                                            "PolicyAutoApprove",
                                                                            "PolicyAutoDeny",
                                                                            "CliOverride",
                                                                            "Timeout",
                                                                            "NotifyFailed",
                                                                            "Device",
                                                                            "Cancelled",
                                                                            "NoSuchKey"};

// The wire name of the variant a tagged value holds ("GitCommit", "Raw", "Cancelled").
inline std::string_view variant_name(const SignatureIntent& v) {
  return k_signature_intent_variants[v.index()];
}
inline std::string_view variant_name(const KeyPublicMaterial& v) {
  return k_key_public_material_variants[v.index()];
}
inline std::string_view variant_name(const DecisionSource& v) {
  return k_decision_source_variants[v.index()];
}

// A signature made on the phone.
struct ReturnedSignature {
  KeyAlgorithm algorithm = KeyAlgorithm::Ed25519;
  KeyPublicMaterial public_material;
  std::string sig_hex;
  bool operator==(const ReturnedSignature&) const = default;
};

// Frame type 0x02 (and the response inside a SignedHarnessDecision). signature is left
// out when absent.
struct ApprovalResponse {
  Uuid request_id;
  Decision decision = Decision::Denied;
  std::string challenge_echo;
  DecisionSource source;
  std::optional<ReturnedSignature> signature;
  bool operator==(const ApprovalResponse&) const = default;
};

// Frame type 0x04.
struct Ack {
  Uuid request_id;
  bool operator==(const Ack&) const = default;
};

// Frame type 0x05: the daemon refuses a request.
struct ProtocolError {
  ErrorCode error_code = ErrorCode::Internal;
  std::string message;
  bool operator==(const ProtocolError&) const = default;
};

// Frame type 0x21.
struct Pong {
  std::uint64_t nonce = 0;
  bool operator==(const Pong&) const = default;
};

// Frame type 0x11. matched_rule_id is nil when the default action applies.
struct PolicyQueryResult {
  PolicyAction action = PolicyAction::RequireHuman;
  std::optional<std::string> matched_rule_id;
  bool operator==(const PolicyQueryResult&) const = default;
};

// One attempt to notify a device.
struct NotifyAttempt {
  std::string backend;
  UtcTime attempted_at;
  bool success = false;
  std::optional<std::string> message_id;
  std::optional<std::string> error;
  bool operator==(const NotifyAttempt&) const = default;
};

// One request as the daemon holds it. Absent optional fields are written as nil.
struct PendingSession {
  Uuid request_id;
  RequestCategory category = RequestCategory::SshSigning;
  std::string title;
  std::string body;
  Context context;
  std::string challenge;
  std::uint32_t requester_pid = 0;
  std::uint32_t requester_uid = 0;
  SessionState state = SessionState::Pending;
  UtcTime created_at;
  UtcTime expires_at;
  std::optional<UtcTime> decided_at;
  std::optional<Decision> decision;
  std::optional<DecisionSource> decision_source;
  std::vector<NotifyAttempt> notify_attempts;
  std::optional<SignatureIntent> intent;
  std::optional<RequiredKeyRef> required_key_ref;
  std::optional<SignPayload> sign_payload;
  bool operator==(const PendingSession&) const = default;
};

// Frame type 0x34.
struct LocalInbox {
  std::string host_key_ed25519;
  std::string host_petname;
  std::vector<PendingSession> sessions;
  bool operator==(const LocalInbox&) const = default;
};

// Frame type 0x37: the daemon's host identity.
struct ApprovalHostInfo {
  std::string key_ed25519;  // Ed25519 host public key in hexadecimal
  std::string petname;      // the host's local name
  bool operator==(const ApprovalHostInfo&) const = default;
};

// Frame type 0x38: the daemon's Ed25519-signed decision on a harness approval.
struct SignedHarnessDecision {
  std::uint16_t semantic_version = 0;
  ApprovalResponse response;
  std::string execution_digest;
  UtcTime expires_at;
  std::string host_key_ed25519;
  std::string signature_hex;
  bool operator==(const SignedHarnessDecision&) const = default;
};

}  // namespace karvel::protocol
