#pragma once
// Harness approvals: a request to approve exactly one shell command of an AI coding agent
// (a "harness"). The approval travels as a JSON value in the request context, next to its
// execution digest and the base64 form of its canonical envelope, which pin its bytes.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/json.hpp"
#include "protocol/records.hpp"

namespace karvel::protocol {

// Context keys of the extension.
inline constexpr std::string_view k_harness_key = "karvel.harness.v1";
inline constexpr std::string_view k_harness_digest_key = "karvel.harness.sha256";
inline constexpr std::string_view k_harness_isoform_key = "karvel.harness.isoform";

// Where an approval may be given: local (CliOverride only), phone (Device only), either.
enum class Route : std::uint8_t { local, phone, either };
constexpr base::UnitVariants<3> unit_variants(Route) {
  return {"Route", {"local", "phone", "either"}};
}

enum class Urgency : std::uint8_t { urgent, queued };
constexpr base::UnitVariants<2> unit_variants(Urgency) {
  return {"Urgency", {"urgent", "queued"}};
}

// A second opinion on the call.
struct Analysis {
  std::string producer;
  std::string text;
  bool operator==(const Analysis&) const = default;

  static constexpr std::string_view record_name = "Analysis";
  static constexpr bool refuse_unknown_fields = true;
  template <class V, class Self>
  static void describe(V& v, Self& self) {
    v.required("producer", self.producer);
    v.required("text", self.text);
  }
};

// One tool call awaiting approval. Fields in declared order.
struct HarnessApproval {
  std::uint16_t semantic_version = 1;
  std::string scope;
  std::string host_key_ed25519;
  std::string host_petname;
  std::string harness;
  std::string session_id;
  base::JsonValue origin;
  std::optional<std::string> tool_use_id;
  std::string cwd;
  std::string tool_name;
  base::JsonValue tool_input;
  Route route = Route::either;
  Urgency urgency = Urgency::urgent;
  std::string agent_reason;
  std::optional<Analysis> independent_analysis;
  bool operator==(const HarnessApproval&) const = default;

  static constexpr std::string_view record_name = "HarnessApproval";
  static constexpr bool refuse_unknown_fields = true;
  template <class V, class Self>
  static void describe(V& v, Self& self) {
    v.required("semantic_version", self.semantic_version);
    v.required("scope", self.scope);
    v.required("host_key_ed25519", self.host_key_ed25519);
    v.required("host_petname", self.host_petname);
    v.required("harness", self.harness);
    v.required("session_id", self.session_id);
    v.required("origin", self.origin);
    v.optional("tool_use_id", self.tool_use_id, InSequence::required);
    v.required("cwd", self.cwd);
    v.required("tool_name", self.tool_name);
    v.required("tool_input", self.tool_input);
    v.required("route", self.route);
    v.required("urgency", self.urgency);
    v.required("agent_reason", self.agent_reason);
    v.optional("independent_analysis", self.independent_analysis, InSequence::required);
  }

  // Reads the object form (any key order, unknown keys refused) or the 15-element array
  // form. Fails with the reading error's text, e.g. "missing field `cwd`".
  [[nodiscard]] static std::expected<HarnessApproval, std::string> from_json(
      const base::JsonValue& value);
};

// The JSON form (json_forms.hpp) holds all 15 members in declared order, absent optionals
// as null.

// Compact JSON text of the JSON form in declared order (the text whose size is bounded).
std::string harness_approval_compact_json(const HarnessApproval& approval);

// Checks the approval in a fixed order and returns the first failure's text.
[[nodiscard]] std::expected<void, std::string> validate_harness_approval(
    const HarnessApproval& approval);

// The approval envelope: domain "karvel.harness.approval", semantic_version as u16 LE,
// the compact canonical JSON. Fails with the validation's text or a float's text.
[[nodiscard]] std::expected<base::Bytes, std::string> approval_envelope(
    const HarnessApproval& approval);

// Lower-case hex SHA-256 of approval_envelope.
[[nodiscard]] std::expected<std::string, std::string> compute_execution_digest(
    const HarnessApproval& approval);

// Reads, validates and checks the approval in a request context: nullopt without
// karvel.harness.v1; otherwise the reading or validation error, "execution digest
// mismatch" or "canonical encoding mismatch".
[[nodiscard]] std::expected<std::optional<HarnessApproval>, std::string>
harness_approval_from_context(const Context& context);

// Puts the approval, its execution digest and its envelope (standard base64) into context
// under the three harness keys. Fails, leaving context unchanged, when no envelope can be
// built.
[[nodiscard]] std::expected<void, std::string> insert_harness_approval(
    Context& context, const HarnessApproval& approval);

}  // namespace karvel::protocol
