/*
 * Validates harness approvals, builds their canonical byte envelope, and keeps three context
 * entries consistent with one another. insert_harness_approval writes the approval JSON, the
 * SHA-256 hex digest of its envelope, and the envelope in base64. harness_approval_from_context
 * reverses this: it parses and validates the approval, rebuilds the envelope from it, and requires
 * both stored texts to match exactly. Since the envelope is derived from the approval alone,
 * stored digests are only compared, never trusted.
 */
#include "protocol/harness.hpp"

#include "base/base64.hpp"
#include "base/hex.hpp"
#include "base/json_record.hpp"
#include "base/try.hpp"
#include "crypto/ed25519.hpp"
#include "crypto/sha.hpp"
#include "protocol/canonical.hpp"
#include "protocol/json_forms.hpp"

namespace karvel::protocol {
namespace {

constexpr std::string_view k_approval_domain = "karvel.harness.approval";
// Bounds the compact JSON text of the whole approval; validation checks it before any hashing.
constexpr std::size_t k_max_approval_json = 65536;

// Ties a harness and tool name to the tool_input key that holds the command text.
struct ToolRule {
  std::string_view harness;
  std::string_view tool_name;
  std::string_view command_key;
};

// The only tools that run one exact command; nothing else can be approved this way.
constexpr ToolRule k_tool_table[] = {
    {"claude", "Bash", "command"},
    {"codex", "exec_command", "cmd"},
    {"codex", "shell_command", "command"},
    {"codex", "Bash", "command"},
};

// Shortens the error returns; the text is copied into an owned string.
std::unexpected<std::string> fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

// Returns nullptr both when the key is absent and when it holds a non-string, so callers treat
// either case as a mismatch.
const base::JsonValue* context_string(const Context& context, std::string_view key) {
  const auto it = context.find(std::string(key));
  if (it == context.end() || !it->second.is_string()) return nullptr;
  return &it->second;
}

}  // namespace

std::expected<HarnessApproval, std::string> HarnessApproval::from_json(
    const base::JsonValue& value) {
  auto approval = base::read_json_record<HarnessApproval>(value);
  if (!approval) return std::unexpected(std::move(approval.error().message));
  return std::move(*approval);
}

std::string harness_approval_compact_json(const HarnessApproval& approval) {
  return write_compact_json(to_json_value(approval));
}

std::expected<void, std::string> validate_harness_approval(const HarnessApproval& a) {
  // Checks stop at the first failure, so an approval wrong in several ways reports the earliest
  // one; for example, a bad scope is reported before an unknown harness.
  if (a.semantic_version != 1 || a.scope != "one_tool_call")
    return fail("unsupported approval semantics/scope");
  if (a.harness != "claude" && a.harness != "codex") return fail("unsupported harness");

  const ToolRule* rule = nullptr;
  // The rows are unique per harness and tool, so at most one matches. For example, codex with
  // exec_command reads its command from cmd.
  for (const auto& r : k_tool_table) {
    if (r.harness == a.harness && r.tool_name == a.tool_name) rule = &r;
  }
  if (rule == nullptr) return fail("unsupported tool; no generic execution approval");

  const auto& input = a.tool_input;
  // find is called only on an object; for any other input, end() is used in its place, and the
  // next check refuses it.
  const auto command = input.is_object() ? input.find(std::string(rule->command_key)) : input.end();
  if (!input.is_object() || command == input.end() || !command->is_string() ||
      command->get_ref<const std::string&>().empty())
    return fail("missing exact command");

  if (a.session_id.empty() || !a.cwd.starts_with('/') || a.host_petname.empty())
    return fail("missing session, absolute cwd or local petname");

  // Re-encoding the decoded bytes with hex_encode refuses any other spelling of the same key, such
  // as upper-case digits. Only lower-case hex of exactly 32 bytes passes.
  const auto key = base::hex_decode(a.host_key_ed25519);
  if (!key) return fail("invalid host public key");
  if (key->size() != 32 || base::hex_encode(*key) != a.host_key_ed25519)
    return fail("noncanonical host public key");
  // Refuses 32-byte keys that name no curve point.
  if (!crypto::is_ed25519_point(*key)) return fail("invalid Ed25519 host public key");

  if (harness_approval_compact_json(a).size() > k_max_approval_json)
    return fail("approval input too large");

  // canonical_json runs here only for its failure, so a tool input with no canonical form is
  // refused during validation; the result is discarded.
  KARVEL_TRY(canonical_json(a.tool_input));
  return {};
}

std::expected<base::Bytes, std::string> approval_envelope(const HarnessApproval& approval) {
  KARVEL_TRY(validate_harness_approval(approval));
  // The whole approval is canonicalized, not just tool_input, and the compact text of that form is
  // what gets hashed.
  KARVEL_TRY_ASSIGN(auto canonical, canonical_json(to_json_value(approval)));
  const std::string text = write_compact_json(canonical);

  // Little-endian u16: version 1 gives the bytes {0x01, 0x00}.
  const std::uint8_t version[2] = {static_cast<std::uint8_t>(approval.semantic_version),
                                   static_cast<std::uint8_t>(approval.semantic_version >> 8)};
  IsoformWriter writer;
  // Fields go in as 1 domain, 2 version, 3 JSON text. The lambda stops at the first writer
  // failure, whose name becomes the returned text.
  auto put = [&]() -> std::expected<void, IsoformError> {
    if (auto r = writer.put_bytes_field(1, LengthForm::Varint, base::as_bytes(k_approval_domain));
        !r)
      return r;
    if (auto r = writer.put_fixed_field(2, version); !r) return r;
    return writer.put_bytes_field(3, LengthForm::Varint, base::as_bytes(text));
  }();
  if (!put) return fail(isoform_error_name(put.error()));
  return std::move(writer).take();
}

std::expected<std::string, std::string> compute_execution_digest(const HarnessApproval& approval) {
  KARVEL_TRY_ASSIGN(auto envelope, approval_envelope(approval));
  return base::hex_encode(crypto::sha256(envelope));
}

std::expected<std::optional<HarnessApproval>, std::string> harness_approval_from_context(
    const Context& context) {
  const auto it = context.find(std::string(k_harness_key));
  if (it == context.end()) return std::optional<HarnessApproval>{};

  KARVEL_TRY_ASSIGN(auto approval, HarnessApproval::from_json(it->second));
  KARVEL_TRY(validate_harness_approval(approval));

  // The digest is recomputed from the parsed approval and compared as text, so any stored spelling
  // other than lower-case hex fails to match.
  const base::JsonValue* digest_text = context_string(context, k_harness_digest_key);
  KARVEL_TRY_ASSIGN(auto digest, compute_execution_digest(approval));
  if (digest_text == nullptr || digest_text->get_ref<const std::string&>() != digest)
    return fail("execution digest mismatch");

  const base::JsonValue* isoform_text = context_string(context, k_harness_isoform_key);
  // The envelope is rebuilt, and the stored text must equal the standard base64 of those exact
  // bytes.
  KARVEL_TRY_ASSIGN(auto envelope, approval_envelope(approval));
  if (isoform_text == nullptr ||
      isoform_text->get_ref<const std::string&>() != base::base64_encode(envelope))
    return fail("canonical encoding mismatch");

  return std::optional<HarnessApproval>(std::move(approval));
}

std::expected<void, std::string> insert_harness_approval(Context& context,
                                                         const HarnessApproval& approval) {
  // The envelope is built before any assignment, so a failure leaves context untouched. Existing
  // values under the three keys are overwritten.
  KARVEL_TRY_ASSIGN(auto envelope, approval_envelope(approval));
  context[std::string(k_harness_key)] = to_json_value(approval);
  // This is the same digest compute_execution_digest would return, computed from the envelope
  // already at hand.
  context[std::string(k_harness_digest_key)] = base::hex_encode(crypto::sha256(envelope));
  context[std::string(k_harness_isoform_key)] = base::base64_encode(envelope);
  return {};
}

}  // namespace karvel::protocol
