#include "protocol/json_forms.hpp"

#include <fmt/format.h>

#include <type_traits>
#include <utility>

#include "base/json_write.hpp"
#include "base/value_text.hpp"

namespace karvel::protocol {
namespace {

using base::JsonValue;

// Appends members without the key lookup of operator[] (keys of a record are distinct).
class ObjectBuilder {
 public:
  ObjectBuilder() : m_value(JsonValue::object()) {}

  ObjectBuilder& add(std::string_view key, JsonValue value) {
    auto& map = m_value.get_ref<JsonValue::object_t&>();
    static_cast<JsonValue::object_t::Container&>(map).emplace_back(std::string(key),
                                                                   std::move(value));
    return *this;
  }
  ObjectBuilder& add(std::string_view key, const std::string& text) {
    return add(key, JsonValue(text));
  }
  ObjectBuilder& add(std::string_view key, const std::optional<std::string>& text) {
    return add(key, text ? JsonValue(*text) : JsonValue(nullptr));
  }
  ObjectBuilder& add(std::string_view key, const std::vector<std::string>& texts) {
    JsonValue array = JsonValue::array();
    for (const auto& t : texts) array.push_back(t);
    return add(key, std::move(array));
  }

  JsonValue take() { return std::move(m_value); }

 private:
  JsonValue m_value;
};

JsonValue name(std::string_view variant) {
  return JsonValue(std::string(variant));
}

JsonValue time_value(const base::UtcTime& t) {
  return JsonValue(base::format_rfc3339(t));
}

template <class T>
JsonValue optional_value(const std::optional<T>& v) {
  if (!v) return nullptr;
  return to_json_value(*v);
}

JsonValue context_value(const Context& context) {
  ObjectBuilder out;
  for (const auto& [key, value] : context) out.add(key, value);
  return out.take();
}

// The variant's fields after its "kind" member.
void add_fields(ObjectBuilder& o, const intent::GitCommit& v) {
  o.add("key_fingerprint", v.key_fingerprint)
      .add("repo_path", v.repo_path)
      .add("branch", v.branch)
      .add("commit_summary", v.commit_summary)
      .add("commit_body", v.commit_body)
      .add("commit_hash_preimage_b64", v.commit_hash_preimage_b64)
      .add("parents", v.parents)
      .add("changed_files", v.changed_files);
}
void add_fields(ObjectBuilder& o, const intent::GitTag& v) {
  o.add("key_fingerprint", v.key_fingerprint)
      .add("repo_path", v.repo_path)
      .add("tag_name", v.tag_name)
      .add("tag_message", v.tag_message)
      .add("target_commit", v.target_commit);
}
void add_fields(ObjectBuilder& o, const intent::SshAuth& v) {
  o.add("key_fingerprint", v.key_fingerprint)
      .add("remote_host", v.remote_host)
      .add("remote_user", v.remote_user)
      .add("local_user", v.local_user);
}
void add_fields(ObjectBuilder& o, const intent::EthTransaction& v) {
  o.add("from", v.from)
      .add("to", v.to)
      .add("value_wei", v.value_wei)
      .add("data_hex", v.data_hex)
      .add("chain_id", JsonValue(v.chain_id))
      .add("gas", v.gas)
      .add("max_fee_per_gas", v.max_fee_per_gas)
      .add("max_priority_fee", v.max_priority_fee)
      .add("nonce", JsonValue(v.nonce))
      .add("decoded", optional_value(v.decoded));
}
void add_fields(ObjectBuilder& o, const intent::EthPersonalSign& v) {
  o.add("address", v.address)
      .add("message_utf8", v.message_utf8)
      .add("message_hex", v.message_hex)
      .add("siwe", optional_value(v.siwe));
}
void add_fields(ObjectBuilder& o, const intent::EthTypedData& v) {
  o.add("address", v.address).add("typed_data_json", v.typed_data_json);
}
void add_fields(ObjectBuilder& o, const intent::Sudo& v) {
  o.add("unix_user", v.unix_user)
      .add("target_user", v.target_user)
      .add("command", v.command)
      .add("hostname", v.hostname);
}
void add_fields(ObjectBuilder& o, const intent::AgentTool& v) {
  o.add("agent_name", v.agent_name)
      .add("tool_name", v.tool_name)
      .add("tool_args", v.tool_args)
      .add("cwd", v.cwd);
}
void add_fields(ObjectBuilder& o, const intent::Generic& v) {
  o.add("title", v.title).add("body", v.body);
}
void add_fields(ObjectBuilder& o, const material::SshFingerprint& v) {
  o.add("fingerprint", v.fingerprint).add("pubkey_blob_b64", v.pubkey_blob_b64);
}
void add_fields(ObjectBuilder& o, const material::EvmAddress& v) {
  o.add("address_hex", v.address_hex);
}
void add_fields(ObjectBuilder& o, const material::X509SpkiSha256& v) {
  o.add("digest_hex", v.digest_hex);
}
void add_fields(ObjectBuilder& o, const material::Raw& v) {
  o.add("bytes_b64", v.bytes_b64);
}

template <class Variant>
JsonValue internally_tagged(const Variant& value) {
  ObjectBuilder o;
  o.add("kind", name(variant_name(value)));
  std::visit([&](const auto& v) { add_fields(o, v); }, value);
  return o.take();
}

// The fields object of a DecisionSource struct variant; nullopt for a unit variant.
std::optional<JsonValue> source_fields(const DecisionSource& source) {
  return std::visit(
      [](const auto& v) -> std::optional<JsonValue> {
        using T = std::decay_t<decltype(v)>;
        ObjectBuilder o;
        if constexpr (std::is_same_v<T, source::NotificationButton>) {
          o.add("backend", v.backend).add("device_token", v.device_token);
        } else if constexpr (std::is_same_v<T, source::PolicyAutoApprove> ||
                             std::is_same_v<T, source::PolicyAutoDeny>) {
          o.add("rule_id", v.rule_id);
        } else if constexpr (std::is_same_v<T, source::Device>) {
          o.add("device_id", v.device_id);
        } else if constexpr (std::is_same_v<T, source::Cancelled>) {
          o.add("by", name(variant_name(v.by)));
        } else {
          return std::nullopt;
        }
        return o.take();
      },
      source);
}

}  // namespace

JsonValue to_json_value(const KeyPublicMaterial& material) {
  return internally_tagged(material);
}

JsonValue to_json_value(const SignatureIntent& intent) {
  return internally_tagged(intent);
}

JsonValue to_json_value(const SiweFields& v) {
  return ObjectBuilder()
      .add("domain", v.domain)
      .add("address", v.address)
      .add("statement", v.statement)
      .add("uri", v.uri)
      .add("version", v.version)
      .add("chain_id", JsonValue(v.chain_id))
      .add("nonce", v.nonce)
      .add("issued_at", v.issued_at)
      .add("expiration_time", v.expiration_time)
      .add("not_before", v.not_before)
      .add("request_id", v.request_id)
      .add("resources", v.resources)
      .take();
}

JsonValue to_json_value(const DecodedCall& v) {
  return ObjectBuilder()
      .add("selector_hex", v.selector_hex)
      .add("function_name", v.function_name)
      .add("args_json", v.args_json)
      .take();
}

JsonValue to_json_value(const RequiredKeyRef& v) {
  return ObjectBuilder()
      .add("algorithm", name(variant_name(v.algorithm)))
      .add("public_material", to_json_value(v.public_material))
      .add("hint", v.hint)
      .take();
}

JsonValue to_json_value(const SignPayload& v) {
  return ObjectBuilder()
      .add("data", v.data)
      .add("payload_type", v.payload_type)
      .add("display_hash", v.display_hash)
      .take();
}

JsonValue to_json_value(const DecisionSource& source) {
  auto fields = source_fields(source);
  if (!fields) return name(variant_name(source));
  return ObjectBuilder().add(variant_name(source), std::move(*fields)).take();
}

JsonValue to_json_value(const ReturnedSignature& v) {
  return ObjectBuilder()
      .add("algorithm", name(variant_name(v.algorithm)))
      .add("public_material", to_json_value(v.public_material))
      .add("sig_hex", v.sig_hex)
      .take();
}

JsonValue to_json_value(const ApprovalResponse& v) {
  ObjectBuilder o;
  o.add("request_id", v.request_id.to_string())
      .add("decision", name(variant_name(v.decision)))
      .add("challenge_echo", v.challenge_echo)
      .add("source", to_json_value(v.source));
  if (v.signature) o.add("signature", to_json_value(*v.signature));
  return o.take();
}

JsonValue to_json_value(const NotifyAttempt& v) {
  return ObjectBuilder()
      .add("backend", v.backend)
      .add("attempted_at", time_value(v.attempted_at))
      .add("success", JsonValue(v.success))
      .add("message_id", v.message_id)
      .add("error", v.error)
      .take();
}

JsonValue to_json_value(const PendingSession& v) {
  JsonValue attempts = JsonValue::array();
  for (const auto& a : v.notify_attempts) attempts.push_back(to_json_value(a));
  return ObjectBuilder()
      .add("request_id", v.request_id.to_string())
      .add("category", name(variant_name(v.category)))
      .add("title", v.title)
      .add("body", v.body)
      .add("context", context_value(v.context))
      .add("challenge", v.challenge)
      .add("requester_pid", JsonValue(v.requester_pid))
      .add("requester_uid", JsonValue(v.requester_uid))
      .add("state", name(variant_name(v.state)))
      .add("created_at", time_value(v.created_at))
      .add("expires_at", time_value(v.expires_at))
      .add("decided_at", v.decided_at ? time_value(*v.decided_at) : JsonValue(nullptr))
      .add("decision", v.decision ? name(variant_name(*v.decision)) : JsonValue(nullptr))
      .add("decision_source", optional_value(v.decision_source))
      .add("notify_attempts", std::move(attempts))
      .add("intent", optional_value(v.intent))
      .add("required_key_ref", optional_value(v.required_key_ref))
      .add("sign_payload", optional_value(v.sign_payload))
      .take();
}

JsonValue to_json_value(const LocalInbox& v) {
  JsonValue sessions = JsonValue::array();
  for (const auto& s : v.sessions) sessions.push_back(to_json_value(s));
  return ObjectBuilder()
      .add("host_key_ed25519", v.host_key_ed25519)
      .add("host_petname", v.host_petname)
      .add("sessions", std::move(sessions))
      .take();
}

JsonValue to_json_value(const ApprovalHostInfo& v) {
  return ObjectBuilder().add("key_ed25519", v.key_ed25519).add("petname", v.petname).take();
}

std::string write_local_inbox_json(const LocalInbox& inbox) {
  return base::write_json_indented(to_json_value(inbox));
}

std::string write_host_info_json(const ApprovalHostInfo& info) {
  return base::write_json_indented(to_json_value(info));
}

std::string write_harness_approval_json(const HarnessApproval& approval) {
  return base::write_json_indented(to_json_value(approval));
}

std::string format_decision_source(const DecisionSource& source) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        using base::debug_quote;
        if constexpr (std::is_same_v<T, source::NotificationButton>) {
          return fmt::format(
              "NotificationButton {{ backend: {}, device_token: {} }}", debug_quote(v.backend),
              v.device_token ? "Some(" + debug_quote(*v.device_token) + ")" : "None");
        } else if constexpr (std::is_same_v<T, source::PolicyAutoApprove>) {
          return fmt::format("PolicyAutoApprove {{ rule_id: {} }}", debug_quote(v.rule_id));
        } else if constexpr (std::is_same_v<T, source::PolicyAutoDeny>) {
          return fmt::format("PolicyAutoDeny {{ rule_id: {} }}", debug_quote(v.rule_id));
        } else if constexpr (std::is_same_v<T, source::Device>) {
          return fmt::format("Device {{ device_id: {} }}", debug_quote(v.device_id));
        } else if constexpr (std::is_same_v<T, source::Cancelled>) {
          return fmt::format("Cancelled {{ by: {} }}", variant_name(v.by));
        } else if constexpr (std::is_same_v<T, source::CliOverride>) {
          return "CliOverride";
        } else if constexpr (std::is_same_v<T, source::Timeout>) {
          return "Timeout";
        } else if constexpr (std::is_same_v<T, source::NotifyFailed>) {
          return "NotifyFailed";
        } else {
          static_assert(std::is_same_v<T, source::NoSuchKey>);
          return "NoSuchKey";
        }
      },
      source);
}

}  // namespace karvel::protocol
