/*
 * Defines the records, enumerations and tagged variants exchanged with the approval daemon, nested
 * as the readers walk them. An ApprovalRequest or PendingSession may carry a SignatureIntent
 * (whose EthTransaction and EthPersonalSign variants nest DecodedCall and SiweFields), a
 * RequiredKeyRef holding KeyPublicMaterial, and a SignPayload. An ApprovalResponse carries a
 * DecisionSource and possibly a ReturnedSignature, and is itself nested in SignedHarnessDecision.
 * A LocalInbox holds PendingSessions, each with its NotifyAttempts. The hand-written reader tables
 * in the read_*.cpp files list fields in the same order as each describe(), so moving a field here
 * moves its position there too.
 */
#pragma once
// The records exchanged with the approval daemon: what clients send (approval requests and
// the descriptive records they carry, pings, policy queries, cancellations, local decisions)
// and what the daemon sends back (decisions, acknowledgements, refusals, the local inbox,
// the host identity and signed harness decisions).
//
// Each record is described once (base/record_fields.hpp): describe() lists its fields in
// wire order under their wire names, and the MessagePack writer and readers
// (msgpack/described.hpp) and the JSON forms (json_forms.hpp) are derived from it.
// - An optional field is a std::optional. InSequence::required: written as nil (null) when
//   absent, may be missing from a map, must stand in the array form. Without it the array
//   form may end before the field; Absent::left_out leaves an absent field out of the
//   written forms.
// - Unit enumerations are `enum class` with the variants in declared order, so the
//   underlying value is the variant index; unit_variants() names them, and variant_name()
//   gives the wire name.
// - Tagged enumerations (SignatureIntent, KeyPublicMaterial, DecisionSource) are plain
//   std::variant aliases over small described structs in their own namespaces (intent::,
//   material::, source::), whose record_name is the variant name; the alternative order is
//   the declared variant order, so index() is the variant index. variant_form() says how
//   each is tagged.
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
#include "base/record_fields.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"

namespace karvel::protocol {

using base::Absent;
using base::InSequence;
using base::JsonValue;
using base::UtcTime;
using base::Uuid;
using base::variant_name;

// Extension entries of a request, under dotted versioned keys.
using Context = std::map<std::string, JsonValue>;

// ---------------------------------------------------------------------------------------
// Unit enumerations, each named by unit_variants().

enum class RequestCategory : std::uint8_t {
  // SshSigning is index 0 and the default category of ApprovalRequest, PolicyQuery and
  // PendingSession.
  SshSigning,
  SshAuth,
  Sudo,
  CryptoSign,
  AgentTool,
  Manual,
  RemoteSign,
};
// The names sit in enumerator order because the underlying value indexes them. "Sudo" is entry 2
// because RequestCategory::Sudo is 2, so a name moved without its enumerator would pair wire text
// with the wrong variant.
constexpr base::UnitVariants<7> unit_variants(RequestCategory) {
  return {"RequestCategory",
          {"SshSigning", "SshAuth", "Sudo", "CryptoSign", "AgentTool", "Manual", "RemoteSign"}};
}

// Ed25519, value 0, is the default algorithm of RequiredKeyRef and ReturnedSignature.
enum class KeyAlgorithm : std::uint8_t { Ed25519, Secp256k1, Secp256r1, RsaPkcs1, RsaPss };
constexpr base::UnitVariants<5> unit_variants(KeyAlgorithm) {
  return {"KeyAlgorithm", {"Ed25519", "Secp256k1", "Secp256r1", "RsaPkcs1", "RsaPss"}};
}

// Denied, value 1, is the default of ApprovalResponse::decision and LocalDecision::decision, so
// neither defaults to Approved.
enum class Decision : std::uint8_t { Approved, Denied, TimedOut };
constexpr base::UnitVariants<3> unit_variants(Decision) {
  return {"Decision", {"Approved", "Denied", "TimedOut"}};
}

// source::Cancelled carries this as its by field, with Client, value 0, as the default.
enum class CancellationBy : std::uint8_t { Client, ClientDisconnect, Admin, Device };
constexpr base::UnitVariants<4> unit_variants(CancellationBy) {
  return {"CancellationBy", {"Client", "ClientDisconnect", "Admin", "Device"}};
}

// ProtocolError defaults to Internal, which is the last of the six variants, value 5.
enum class ErrorCode : std::uint8_t {
  RateLimited,
  Unauthorized,
  UnknownMessageType,
  MalformedPayload,
  UnknownRequest,
  Internal,
};
constexpr base::UnitVariants<6> unit_variants(ErrorCode) {
  return {"ErrorCode",
          {"RateLimited", "Unauthorized", "UnknownMessageType", "MalformedPayload",
           "UnknownRequest", "Internal"}};
}

// PolicyQueryResult defaults to RequireHuman, value 2.
enum class PolicyAction : std::uint8_t { Approve, Deny, RequireHuman };
constexpr base::UnitVariants<3> unit_variants(PolicyAction) {
  return {"PolicyAction", {"Approve", "Deny", "RequireHuman"}};
}

// PendingSession starts at Pending, value 3, rather than at PolicyEvaluation, value 0.
enum class SessionState : std::uint8_t {
  PolicyEvaluation,
  AutoDecided,
  AwaitingNotification,
  Pending,
  NotifyFailed,
  Resolved,
  TimedOut,
};
constexpr base::UnitVariants<7> unit_variants(SessionState) {
  return {"SessionState",
          {"PolicyEvaluation", "AutoDecided", "AwaitingNotification", "Pending", "NotifyFailed",
           "Resolved", "TimedOut"}};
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
  // This is an unsigned 64-bit number, read by read_content_u64, unlike the text fields around it;
  // it is 0 until set.
  std::uint64_t chain_id = 0;
  std::string nonce;
  std::string issued_at;
  std::optional<std::string> expiration_time;
  std::optional<std::string> not_before;
  std::optional<std::string> request_id;
  std::vector<std::string> resources;
  // Defaulted equality compares every member in declaration order, including each optional text
  // and the resources list element by element.
  bool operator==(const SiweFields&) const = default;

  static constexpr std::string_view record_name = "SiweFields";
  // Self is a template parameter, so the one describe serves a const record to be written and a
  // mutable one to be filled. v receives each field by name and reference, in the order listed.
  template <class V, class Self>
  static void describe(V& v, Self& self) {
    v.required("domain", self.domain);
    v.required("address", self.address);
    // In the array form a SiweFields has all twelve positions. Without a statement, position 2,
    // after domain and address, holds nil.
    v.optional("statement", self.statement, InSequence::required);
    v.required("uri", self.uri);
    v.required("version", self.version);
    v.required("chain_id", self.chain_id);
    v.required("nonce", self.nonce);
    v.required("issued_at", self.issued_at);
    v.optional("expiration_time", self.expiration_time, InSequence::required);
    v.optional("not_before", self.not_before, InSequence::required);
    v.optional("request_id", self.request_id, InSequence::required);
    // resources is required, so a SiweFields with no resources holds an empty vector here.
    v.required("resources", self.resources);
  }
};

// A decoded contract call.
struct DecodedCall {
  std::string selector_hex;
  // function_name is optional. In the array form, position 1 holds nil when the name is absent.
  std::optional<std::string> function_name;
  // args_json can be any JSON value, not only an object.
  JsonValue args_json;
  bool operator==(const DecodedCall&) const = default;

  static constexpr std::string_view record_name = "DecodedCall";
  template <class V, class Self>
  static void describe(V& v, Self& self) {
    v.required("selector_hex", self.selector_hex);
    v.optional("function_name", self.function_name, InSequence::required);
    v.required("args_json", self.args_json);
  }
};

// The variants of SignatureIntent, in declared order (internally tagged by "kind").
namespace intent {
// This is index 0 of SignatureIntent. k_git_commit in read_intent.cpp repeats these eight fields
// in this order.
struct GitCommit {
  std::string key_fingerprint;
  std::string repo_path;
  std::optional<std::string> branch;
  std::string commit_summary;
  std::string commit_body;
  std::string commit_hash_preimage_b64;
  // parents and changed_files are required lists of texts.
  std::vector<std::string> parents;
  std::vector<std::string> changed_files;
  bool operator==(const GitCommit&) const = default;

  static constexpr std::string_view record_name = "GitCommit";
  template <class V, class Self>
  static void describe(V& v, Self& self) {
    v.required("key_fingerprint", self.key_fingerprint);
    v.required("repo_path", self.repo_path);
    // branch is the only optional field here. In the array form it holds nil at position 2 when
    // absent.
    v.optional("branch", self.branch, InSequence::required);
    v.required("commit_summary", self.commit_summary);
    v.required("commit_body", self.commit_body);
    v.required("commit_hash_preimage_b64", self.commit_hash_preimage_b64);
    v.required("parents", self.parents);
    v.required("changed_files", self.changed_files);
  }
};
// This is index 1, and all five of its fields are required texts.
struct GitTag {
  std::string key_fingerprint;
  std::string repo_path;
  std::string tag_name;
  std::string tag_message;
  std::string target_commit;
  bool operator==(const GitTag&) const = default;

  static constexpr std::string_view record_name = "GitTag";
  template <class V, class Self>
  static void describe(V& v, Self& self) {
    v.required("key_fingerprint", self.key_fingerprint);
    v.required("repo_path", self.repo_path);
    v.required("tag_name", self.tag_name);
    v.required("tag_message", self.tag_message);
    v.required("target_commit", self.target_commit);
  }
};
// This is index 2. It is distinct from RequestCategory::SshAuth, an enumerator of the same name in
// another scope.
struct SshAuth {
  std::string key_fingerprint;
  std::string remote_host;
  std::string remote_user;
  std::string local_user;
  bool operator==(const SshAuth&) const = default;

  static constexpr std::string_view record_name = "SshAuth";
  template <class V, class Self>
  static void describe(V& v, Self& self) {
    v.required("key_fingerprint", self.key_fingerprint);
    v.required("remote_host", self.remote_host);
    v.required("remote_user", self.remote_user);
    v.required("local_user", self.local_user);
  }
};
// This is index 3. chain_id and nonce are numbers, while value_wei and gas are held as texts.
struct EthTransaction {
  std::string from;
  // to is optional, and the array form holds nil at position 1 when it is absent.
  std::optional<std::string> to;
  std::string value_wei;
  std::string data_hex;
  std::uint64_t chain_id = 0;
  std::string gas;
  std::optional<std::string> max_fee_per_gas;
  std::optional<std::string> max_priority_fee;
  std::uint64_t nonce = 0;
  // decoded is an optional nested DecodedCall, which the intent table reads through
  // read_decoded_call.
  std::optional<DecodedCall> decoded;
  bool operator==(const EthTransaction&) const = default;

  static constexpr std::string_view record_name = "EthTransaction";
  template <class V, class Self>
  static void describe(V& v, Self& self) {
    v.required("from", self.from);
    v.optional("to", self.to, InSequence::required);
    v.required("value_wei", self.value_wei);
    v.required("data_hex", self.data_hex);
    v.required("chain_id", self.chain_id);
    v.required("gas", self.gas);
    v.optional("max_fee_per_gas", self.max_fee_per_gas, InSequence::required);
    v.optional("max_priority_fee", self.max_priority_fee, InSequence::required);
    v.required("nonce", self.nonce);
    v.optional("decoded", self.decoded, InSequence::required);
  }
};
// This is index 4. message_hex is required, while message_utf8 may be absent.
struct EthPersonalSign {
  std::string address;
  std::optional<std::string> message_utf8;
  std::string message_hex;
  // siwe nests a whole SiweFields record when present.
  std::optional<SiweFields> siwe;
  bool operator==(const EthPersonalSign&) const = default;

  static constexpr std::string_view record_name = "EthPersonalSign";
  template <class V, class Self>
  static void describe(V& v, Self& self) {
    v.required("address", self.address);
    v.optional("message_utf8", self.message_utf8, InSequence::required);
    v.required("message_hex", self.message_hex);
    v.optional("siwe", self.siwe, InSequence::required);
  }
};
// This is index 5, and its typed_data_json is a JSON value rather than a text.
struct EthTypedData {
  std::string address;
  JsonValue typed_data_json;
  bool operator==(const EthTypedData&) const = default;

  static constexpr std::string_view record_name = "EthTypedData";
  template <class V, class Self>
  static void describe(V& v, Self& self) {
    v.required("address", self.address);
    v.required("typed_data_json", self.typed_data_json);
  }
};
// This is index 6. It is distinct from RequestCategory::Sudo, an enumerator of the same name in
// another scope.
struct Sudo {
  std::string unix_user;
  std::string target_user;
  std::string command;
  std::string hostname;
  bool operator==(const Sudo&) const = default;

  static constexpr std::string_view record_name = "Sudo";
  template <class V, class Self>
  static void describe(V& v, Self& self) {
    v.required("unix_user", self.unix_user);
    v.required("target_user", self.target_user);
    v.required("command", self.command);
    v.required("hostname", self.hostname);
  }
};
// This is index 7, and its tool_args is a JSON value.
struct AgentTool {
  std::string agent_name;
  std::string tool_name;
  JsonValue tool_args;
  std::string cwd;
  bool operator==(const AgentTool&) const = default;

  static constexpr std::string_view record_name = "AgentTool";
  template <class V, class Self>
  static void describe(V& v, Self& self) {
    v.required("agent_name", self.agent_name);
    v.required("tool_name", self.tool_name);
    v.required("tool_args", self.tool_args);
    v.required("cwd", self.cwd);
  }
};
// This is index 8, the last alternative. decode_signature_intent's default case also produces it.
struct Generic {
  std::string title;
  std::string body;
  bool operator==(const Generic&) const = default;

  static constexpr std::string_view record_name = "Generic";
  template <class V, class Self>
  static void describe(V& v, Self& self) {
    v.required("title", self.title);
    v.required("body", self.body);
  }
};
}  // namespace intent

// What is being signed; index() is the variant index (GitCommit = 0 ... Generic = 8).
using SignatureIntent =
    std::variant<intent::GitCommit, intent::GitTag, intent::SshAuth, intent::EthTransaction,
                 intent::EthPersonalSign, intent::EthTypedData, intent::Sudo, intent::AgentTool,
                 intent::Generic>;
namespace intent {
// Declared inside intent:: so that argument-dependent lookup on base::TypeTag<SignatureIntent> can
// find it through the alternatives' namespace.
constexpr base::VariantForm variant_form(base::TypeTag<SignatureIntent>) {
  return {"SignatureIntent", base::Tagging::internal, "kind"};
}
}  // namespace intent
// decode_signature_intent passes these names so that the "kind" text becomes the index its switch
// dispatches on.
inline constexpr const auto& k_signature_intent_variants = base::k_variant_names<SignatureIntent>;

// The variants of KeyPublicMaterial, in declared order (internally tagged by "kind").
namespace material {
// This is index 0, and it is the alternative that a default-constructed KeyPublicMaterial holds.
struct SshFingerprint {
  std::string fingerprint;
  std::string pubkey_blob_b64;
  bool operator==(const SshFingerprint&) const = default;

  static constexpr std::string_view record_name = "SshFingerprint";
  template <class V, class Self>
  static void describe(V& v, Self& self) {
    v.required("fingerprint", self.fingerprint);
    v.required("pubkey_blob_b64", self.pubkey_blob_b64);
  }
};
// This is index 1, holding a single required text.
struct EvmAddress {
  std::string address_hex;
  bool operator==(const EvmAddress&) const = default;

  static constexpr std::string_view record_name = "EvmAddress";
  template <class V, class Self>
  static void describe(V& v, Self& self) {
    v.required("address_hex", self.address_hex);
  }
};
struct X509SpkiSha256 {
  std::string digest_hex;
  bool operator==(const X509SpkiSha256&) const = default;

  static constexpr std::string_view record_name = "X509SpkiSha256";
  template <class V, class Self>
  static void describe(V& v, Self& self) {
    v.required("digest_hex", self.digest_hex);
  }
};
// This is index 3, the last alternative, and the default case of decode_key_public_material.
struct Raw {
  std::string bytes_b64;
  bool operator==(const Raw&) const = default;

  static constexpr std::string_view record_name = "Raw";
  template <class V, class Self>
  static void describe(V& v, Self& self) {
    v.required("bytes_b64", self.bytes_b64);
  }
};
}  // namespace material

// A key's public material; index() is the variant index (SshFingerprint = 0 ... Raw = 3).
using KeyPublicMaterial = std::variant<material::SshFingerprint, material::EvmAddress,
                                       material::X509SpkiSha256, material::Raw>;
namespace material {
// KeyPublicMaterial uses the same internal tagging by "kind" as SignatureIntent. The function is
// declared in material:: for argument-dependent lookup.
constexpr base::VariantForm variant_form(base::TypeTag<KeyPublicMaterial>) {
  return {"KeyPublicMaterial", base::Tagging::internal, "kind"};
}
}  // namespace material

// The key a signature must come from.
struct RequiredKeyRef {
  // The algorithm defaults to Ed25519.
  KeyAlgorithm algorithm = KeyAlgorithm::Ed25519;
  // Default-constructed, this holds an SshFingerprint with two empty texts.
  KeyPublicMaterial public_material;
  std::optional<std::string> hint;
  bool operator==(const RequiredKeyRef&) const = default;

  static constexpr std::string_view record_name = "RequiredKeyRef";
  template <class V, class Self>
  static void describe(V& v, Self& self) {
    v.required("algorithm", self.algorithm);
    v.required("public_material", self.public_material);
    // hint holds nil at position 2 in the array form when it is absent.
    v.optional("hint", self.hint, InSequence::required);
  }
};

// The bytes a phone-held key is to sign.
struct SignPayload {
  // All three fields are texts, including data.
  std::string data;
  std::string payload_type;
  std::string display_hash;
  bool operator==(const SignPayload&) const = default;

  static constexpr std::string_view record_name = "SignPayload";
  template <class V, class Self>
  static void describe(V& v, Self& self) {
    v.required("data", self.data);
    v.required("payload_type", self.payload_type);
    v.required("display_hash", self.display_hash);
  }
};

// ---------------------------------------------------------------------------------------
// Records that clients send.

// Frame type 0x01.
struct ApprovalRequest {
  Uuid request_id;
  RequestCategory category = RequestCategory::SshSigning;
  std::string title;
  std::string body;
  Context context;
  std::uint32_t timeout_secs = 0;
  bool allow_auto_approve = false;
  std::string challenge;
  // requester_pid is optional here, whereas PendingSession::requester_pid is a required number.
  std::optional<std::uint32_t> requester_pid;
  std::optional<SignatureIntent> intent;
  std::optional<RequiredKeyRef> required_key_ref;
  std::optional<SignPayload> sign_payload;
  bool operator==(const ApprovalRequest&) const = default;

  static constexpr std::string_view record_name = "ApprovalRequest";
  template <class V, class Self>
  static void describe(V& v, Self& self) {
    v.required("request_id", self.request_id);
    v.required("category", self.category);
    v.required("title", self.title);
    v.required("body", self.body);
    v.required("context", self.context);
    v.required("timeout_secs", self.timeout_secs);
    v.required("allow_auto_approve", self.allow_auto_approve);
    v.required("challenge", self.challenge);
    v.optional("requester_pid", self.requester_pid, InSequence::required);
    // These last three fields may be cut off the array form and are left out of written forms when
    // absent. A request without them is a nine-element array that ends at requester_pid.
    v.optional("intent", self.intent, InSequence::optional, Absent::left_out);
    v.optional("required_key_ref", self.required_key_ref, InSequence::optional, Absent::left_out);
    v.optional("sign_payload", self.sign_payload, InSequence::optional, Absent::left_out);
  }
};

// Frame type 0x10.
struct PolicyQuery {
  // PolicyQuery carries the same category and context as an ApprovalRequest, with no id, texts or
  // challenge.
  RequestCategory category = RequestCategory::SshSigning;
  Context context;
  bool operator==(const PolicyQuery&) const = default;

  static constexpr std::string_view record_name = "PolicyQuery";
  template <class V, class Self>
  static void describe(V& v, Self& self) {
    v.required("category", self.category);
    v.required("context", self.context);
  }
};

// Frame type 0x20.
struct Ping {
  // Ping and Pong both carry a single unsigned 64-bit nonce.
  std::uint64_t nonce = 0;
  bool operator==(const Ping&) const = default;

  static constexpr std::string_view record_name = "Ping";
  template <class V, class Self>
  static void describe(V& v, Self& self) {
    v.required("nonce", self.nonce);
  }
};

// Frame type 0x03: the requester withdraws its own request.
struct CancelRequest {
  Uuid request_id;
  // reason holds nil at position 1 in the array form when it is absent.
  std::optional<std::string> reason;
  bool operator==(const CancelRequest&) const = default;

  static constexpr std::string_view record_name = "CancelRequest";
  template <class V, class Self>
  static void describe(V& v, Self& self) {
    v.required("request_id", self.request_id);
    v.optional("reason", self.reason, InSequence::required);
  }
};

// Frame type 0x32: cancel any request with the administrator token.
// The token is a secret: never log or print this record.
struct AdminCancel {
  Uuid request_id;
  // admin_token is optional but InSequence::required, so an absent token still takes position 1 in
  // an array.
  std::optional<std::string> admin_token;
  std::optional<std::string> reason;
  bool operator==(const AdminCancel&) const = default;

  static constexpr std::string_view record_name = "AdminCancel";
  template <class V, class Self>
  static void describe(V& v, Self& self) {
    v.required("request_id", self.request_id);
    v.optional("admin_token", self.admin_token, InSequence::required);
    v.optional("reason", self.reason, InSequence::required);
  }
};

// Frame type 0x35: a trusted local approve or deny.
struct LocalDecision {
  Uuid request_id;
  std::string challenge;
  // A field of the same name also appears in SignedHarnessDecision.
  std::string execution_digest;
  // decision is Denied until it is set.
  Decision decision = Decision::Denied;
  bool operator==(const LocalDecision&) const = default;

  static constexpr std::string_view record_name = "LocalDecision";
  template <class V, class Self>
  static void describe(V& v, Self& self) {
    v.required("request_id", self.request_id);
    v.required("challenge", self.challenge);
    v.required("execution_digest", self.execution_digest);
    v.required("decision", self.decision);
  }
};

// ---------------------------------------------------------------------------------------
// Records that the daemon sends.

// The variants of DecisionSource, in declared order (externally tagged).
namespace source {
// This is index 0 of DecisionSource, and it is the alternative that a default-constructed
// DecisionSource holds.
struct NotificationButton {
  std::string backend;
  std::optional<std::string> device_token;
  bool operator==(const NotificationButton&) const = default;

  static constexpr std::string_view record_name = "NotificationButton";
  template <class V, class Self>
  static void describe(V& v, Self& self) {
    v.required("backend", self.backend);
    // device_token holds nil at position 1 in the array form when it is absent.
    v.optional("device_token", self.device_token, InSequence::required);
  }
};
struct PolicyAutoApprove {
  std::string rule_id;
  bool operator==(const PolicyAutoApprove&) const = default;

  static constexpr std::string_view record_name = "PolicyAutoApprove";
  template <class V, class Self>
  static void describe(V& v, Self& self) {
    v.required("rule_id", self.rule_id);
  }
};
struct PolicyAutoDeny {
  std::string rule_id;
  bool operator==(const PolicyAutoDeny&) const = default;

  static constexpr std::string_view record_name = "PolicyAutoDeny";
  template <class V, class Self>
  static void describe(V& v, Self& self) {
    v.required("rule_id", self.rule_id);
  }
};
// This variant has no describe(), unlike the variants that carry fields; only its record_name
// identifies it.
struct CliOverride {
  bool operator==(const CliOverride&) const = default;
  static constexpr std::string_view record_name = "CliOverride";
};
struct Timeout {
  bool operator==(const Timeout&) const = default;
  static constexpr std::string_view record_name = "Timeout";
};
// It is distinct from SessionState::NotifyFailed, an enumerator of the same name in another scope.
struct NotifyFailed {
  bool operator==(const NotifyFailed&) const = default;
  static constexpr std::string_view record_name = "NotifyFailed";
};
struct Device {
  std::string device_id;
  bool operator==(const Device&) const = default;

  static constexpr std::string_view record_name = "Device";
  template <class V, class Self>
  static void describe(V& v, Self& self) {
    v.required("device_id", self.device_id);
  }
};
// This is index 7, and by defaults to Client.
struct Cancelled {
  CancellationBy by = CancellationBy::Client;
  bool operator==(const Cancelled&) const = default;

  static constexpr std::string_view record_name = "Cancelled";
  template <class V, class Self>
  static void describe(V& v, Self& self) {
    v.required("by", self.by);
  }
};
// This is index 8, the last alternative.
struct NoSuchKey {
  bool operator==(const NoSuchKey&) const = default;
  static constexpr std::string_view record_name = "NoSuchKey";
};
}  // namespace source

// Who or what decided; index() is the variant index (NotificationButton = 0 ... NoSuchKey = 8).
// CliOverride, Timeout, NotifyFailed and NoSuchKey are unit variants.
using DecisionSource =
    std::variant<source::NotificationButton, source::PolicyAutoApprove, source::PolicyAutoDeny,
                 source::CliOverride, source::Timeout, source::NotifyFailed, source::Device,
                 source::Cancelled, source::NoSuchKey>;
namespace source {
// With external tagging no tag key is given. The function is declared in source:: for
// argument-dependent lookup.
constexpr base::VariantForm variant_form(base::TypeTag<DecisionSource>) {
  return {"DecisionSource", base::Tagging::external};
}
}  // namespace source

// A signature made on the phone.
struct ReturnedSignature {
  // ReturnedSignature has the same algorithm and public_material pair as RequiredKeyRef, plus
  // sig_hex.
  KeyAlgorithm algorithm = KeyAlgorithm::Ed25519;
  KeyPublicMaterial public_material;
  std::string sig_hex;
  bool operator==(const ReturnedSignature&) const = default;

  static constexpr std::string_view record_name = "ReturnedSignature";
  template <class V, class Self>
  static void describe(V& v, Self& self) {
    v.required("algorithm", self.algorithm);
    v.required("public_material", self.public_material);
    v.required("sig_hex", self.sig_hex);
  }
};

// Frame type 0x02 (and the response inside a SignedHarnessDecision).
struct ApprovalResponse {
  Uuid request_id;
  Decision decision = Decision::Denied;
  std::string challenge_echo;
  // Default-constructed, source holds a NotificationButton with an empty backend and no device
  // token.
  DecisionSource source;
  // signature may be cut off the array form and is left out of written forms when absent. A
  // response without it is a four-element array, and k_approval_response marks the row
  // Presence::Trailing to match.
  std::optional<ReturnedSignature> signature;
  bool operator==(const ApprovalResponse&) const = default;

  static constexpr std::string_view record_name = "ApprovalResponse";
  template <class V, class Self>
  static void describe(V& v, Self& self) {
    v.required("request_id", self.request_id);
    v.required("decision", self.decision);
    v.required("challenge_echo", self.challenge_echo);
    v.required("source", self.source);
    v.optional("signature", self.signature, InSequence::optional, Absent::left_out);
  }
};

// Frame type 0x04.
struct Ack {
  Uuid request_id;
  bool operator==(const Ack&) const = default;

  static constexpr std::string_view record_name = "Ack";
  template <class V, class Self>
  static void describe(V& v, Self& self) {
    v.required("request_id", self.request_id);
  }
};

// Frame type 0x05: the daemon refuses a request.
struct ProtocolError {
  // error_code defaults to Internal.
  ErrorCode error_code = ErrorCode::Internal;
  std::string message;
  bool operator==(const ProtocolError&) const = default;

  static constexpr std::string_view record_name = "ProtocolError";
  template <class V, class Self>
  static void describe(V& v, Self& self) {
    v.required("error_code", self.error_code);
    v.required("message", self.message);
  }
};

// Frame type 0x21.
struct Pong {
  std::uint64_t nonce = 0;
  bool operator==(const Pong&) const = default;

  static constexpr std::string_view record_name = "Pong";
  template <class V, class Self>
  static void describe(V& v, Self& self) {
    v.required("nonce", self.nonce);
  }
};

// Frame type 0x11. matched_rule_id is nil when the default action applies.
struct PolicyQueryResult {
  PolicyAction action = PolicyAction::RequireHuman;
  // matched_rule_id is InSequence::required, so the array form always has two elements, the second
  // being nil when it is absent.
  std::optional<std::string> matched_rule_id;
  bool operator==(const PolicyQueryResult&) const = default;

  static constexpr std::string_view record_name = "PolicyQueryResult";
  template <class V, class Self>
  static void describe(V& v, Self& self) {
    v.required("action", self.action);
    v.optional("matched_rule_id", self.matched_rule_id, InSequence::required);
  }
};

// One attempt to notify a device.
struct NotifyAttempt {
  std::string backend;
  // attempted_at is a UtcTime, which the inbox table reads with read_msgpack_datetime.
  UtcTime attempted_at;
  bool success = false;
  // message_id and error are separate optionals, and the type does not tie either one to the value
  // of success.
  std::optional<std::string> message_id;
  std::optional<std::string> error;
  bool operator==(const NotifyAttempt&) const = default;

  static constexpr std::string_view record_name = "NotifyAttempt";
  template <class V, class Self>
  static void describe(V& v, Self& self) {
    v.required("backend", self.backend);
    v.required("attempted_at", self.attempted_at);
    v.required("success", self.success);
    v.optional("message_id", self.message_id, InSequence::required);
    v.optional("error", self.error, InSequence::required);
  }
};

// One request as the daemon holds it.
struct PendingSession {
  Uuid request_id;
  RequestCategory category = RequestCategory::SshSigning;
  std::string title;
  std::string body;
  Context context;
  std::string challenge;
  // requester_pid is required here, unlike ApprovalRequest::requester_pid, and is 0 until set.
  std::uint32_t requester_pid = 0;
  std::uint32_t requester_uid = 0;
  SessionState state = SessionState::Pending;
  UtcTime created_at;
  UtcTime expires_at;
  // decided_at, decision and decision_source are separate optionals, and nothing in the type
  // requires them to be set together.
  std::optional<UtcTime> decided_at;
  std::optional<Decision> decision;
  std::optional<DecisionSource> decision_source;
  // notify_attempts is a required list, read by read_notify_attempts with a capped reservation.
  std::vector<NotifyAttempt> notify_attempts;
  std::optional<SignatureIntent> intent;
  std::optional<RequiredKeyRef> required_key_ref;
  std::optional<SignPayload> sign_payload;
  bool operator==(const PendingSession&) const = default;

  static constexpr std::string_view record_name = "PendingSession";
  template <class V, class Self>
  static void describe(V& v, Self& self) {
    v.required("request_id", self.request_id);
    v.required("category", self.category);
    v.required("title", self.title);
    v.required("body", self.body);
    v.required("context", self.context);
    v.required("challenge", self.challenge);
    v.required("requester_pid", self.requester_pid);
    v.required("requester_uid", self.requester_uid);
    v.required("state", self.state);
    v.required("created_at", self.created_at);
    v.required("expires_at", self.expires_at);
    v.optional("decided_at", self.decided_at, InSequence::required);
    v.optional("decision", self.decision, InSequence::required);
    v.optional("decision_source", self.decision_source, InSequence::required);
    v.required("notify_attempts", self.notify_attempts);
    v.optional("intent", self.intent, InSequence::required);
    v.optional("required_key_ref", self.required_key_ref, InSequence::required);
    // sign_payload is the only optional here given neither an InSequence nor an Absent argument.
    // Its reader row is Presence::Trailing, so a 17-element array ends before it.
    v.optional("sign_payload", self.sign_payload);
  }
};

// Frame type 0x34.
struct LocalInbox {
  std::string host_key_ed25519;
  std::string host_petname;
  // The vector keeps wire order, and that order takes part in equality.
  std::vector<PendingSession> sessions;
  bool operator==(const LocalInbox&) const = default;

  static constexpr std::string_view record_name = "LocalInbox";
  template <class V, class Self>
  static void describe(V& v, Self& self) {
    v.required("host_key_ed25519", self.host_key_ed25519);
    v.required("host_petname", self.host_petname);
    v.required("sessions", self.sessions);
  }
};

// Frame type 0x37: the daemon's host identity.
struct ApprovalHostInfo {
  std::string key_ed25519;  // Ed25519 host public key in hexadecimal
  std::string petname;      // the host's local name
  bool operator==(const ApprovalHostInfo&) const = default;

  static constexpr std::string_view record_name = "ApprovalHostInfo";
  template <class V, class Self>
  static void describe(V& v, Self& self) {
    v.required("key_ed25519", self.key_ed25519);
    v.required("petname", self.petname);
  }
};

// Frame type 0x38: the daemon's Ed25519-signed decision on a harness approval.
struct SignedHarnessDecision {
  // semantic_version is a 16-bit number, read by read_msgpack_u16.
  std::uint16_t semantic_version = 0;
  // response is a whole ApprovalResponse nested as one field, read by read_approval_response.
  ApprovalResponse response;
  std::string execution_digest;
  UtcTime expires_at;
  std::string host_key_ed25519;
  std::string signature_hex;
  bool operator==(const SignedHarnessDecision&) const = default;

  static constexpr std::string_view record_name = "SignedHarnessDecision";
  // This states the same rule as refuse_unknown_keys in k_signed_decision in read_replies.cpp; the
  // two flags are set separately.
  static constexpr bool refuse_unknown_fields = true;
  template <class V, class Self>
  static void describe(V& v, Self& self) {
    v.required("semantic_version", self.semantic_version);
    v.required("response", self.response);
    v.required("execution_digest", self.execution_digest);
    v.required("expires_at", self.expires_at);
    v.required("host_key_ed25519", self.host_key_ed25519);
    v.required("signature_hex", self.signature_hex);
  }
};

}  // namespace karvel::protocol
