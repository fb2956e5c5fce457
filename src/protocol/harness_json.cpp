// The JSON form of a harness approval in both directions, with the reading errors of the
// daemon's own deserializer (texts fixed by the protocol).

#include <array>

#include "base/json_parse.hpp"
#include "base/json_write.hpp"
#include "base/try.hpp"
#include "base/value_text.hpp"
#include "protocol/harness.hpp"

namespace karvel::protocol {
namespace {

using base::JsonValue;
using Err = std::string;
using base::duplicate_field_text;
using base::invalid_length_text;
using base::invalid_value_text;
using base::missing_field_text;
using base::unknown_field_text;
using base::ValueDescription;
using base::with_count;

// Declared order: a name's position is its case in read_field and its place in the array form.
// Indexes 7 and 14 are also hardcoded as optional in from_json, so reordering must update both.
constexpr std::array<std::string_view, 15> k_fields{
    "semantic_version", "scope",  "host_key_ed25519", "host_petname", "harness",
    "session_id",       "origin", "tool_use_id",      "cwd",          "tool_name",
    "tool_input",       "route",  "urgency",          "agent_reason", "independent_analysis"};
// Only listed in the unknown-field message for an Analysis object.
constexpr std::array<std::string_view, 2> k_analysis_fields{"producer", "text"};

Err invalid_type(const JsonValue& v, std::string_view expected) {
  return base::json_invalid_type(v, expected).message;
}

// Any integer from 0 to 65535 is accepted; 70000 fails as an invalid unsigned value and -1 as an
// invalid signed one. A float, string or other kind fails as an invalid type.
std::expected<std::uint16_t, Err> read_u16(const JsonValue& v) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n <= 0xFFFF) return static_cast<std::uint16_t>(n);
    return std::unexpected(invalid_value_text(ValueDescription::unsigned_int(n), "u16"));
  }
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (n >= 0 && n <= 0xFFFF) return static_cast<std::uint16_t>(n);
    return std::unexpected(invalid_value_text(ValueDescription::signed_int(n), "u16"));
  }
  return std::unexpected(invalid_type(v, "u16"));
}

std::expected<std::string, Err> read_text(const JsonValue& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return v.get<std::string>();
}

// null gives an empty optional; any other non-string fails as in read_text.
std::expected<std::optional<std::string>, Err> read_optional_text(const JsonValue& v) {
  if (v.is_null()) return std::optional<std::string>{};
  KARVEL_TRY_ASSIGN(auto text, read_text(v));
  return std::optional<std::string>(std::move(text));
}

// A unit enum: its name as a string, or {"name": null}.
template <class E, std::size_t N>
std::expected<E, Err> read_unit_enum(const JsonValue& v,
                                     const std::array<std::string_view, N>& names) {
  // The enum value is the name's position in names, so names must list the variants in declared
  // order from 0.
  auto by_name = [&](const std::string& name) -> std::expected<E, Err> {
    for (std::size_t i = 0; i < N; ++i) {
      if (names[i] == name) return static_cast<E>(i);
    }
    return std::unexpected(base::unknown_variant_text(name, names));
  };
  if (v.is_string()) return by_name(v.get_ref<const std::string&>());
  if (v.is_object()) {
    // Exactly one member: an empty map or a two-key map fails before any name is looked at.
    if (v.size() != 1)
      return std::unexpected(invalid_value_text(ValueDescription::map(), "map with a single key"));
    const auto member = v.begin();
    KARVEL_TRY_ASSIGN(E e, by_name(member.key()));
    // The name is checked before the value, so an unknown name wins over a non-null value; a known
    // name with, say, 1 as its value fails as an invalid type, expected unit.
    if (!member->is_null()) return std::unexpected(invalid_type(*member, "unit"));
    return e;
  }
  return std::unexpected(invalid_type(v, "string or map"));
}

std::expected<std::optional<Analysis>, Err> read_analysis(const JsonValue& v) {
  // An absent analysis is written as null, so null reads back as none.
  if (v.is_null()) return std::optional<Analysis>{};
  if (v.is_object()) {
    std::optional<std::string> producer, text;
    for (auto it = v.begin(); it != v.end(); ++it) {
      std::optional<std::string>* slot = it.key() == "producer" ? &producer
                                         : it.key() == "text"   ? &text
                                                                : nullptr;
      // Any key but producer or text fails at once, naming both expected fields.
      if (slot == nullptr)
        return std::unexpected(base::unknown_field_text(it.key(), k_analysis_fields));
      KARVEL_TRY_ASSIGN(*slot, read_text(*it));
    }
    if (!producer) return std::unexpected(missing_field_text("producer"));
    if (!text) return std::unexpected(missing_field_text("text"));
    return Analysis{std::move(*producer), std::move(*text)};
  }
  if (v.is_array()) {
    Analysis a;
    // Positional form: element 0 is producer and element 1 is text.
    std::string* slots[] = {&a.producer, &a.text};
    for (std::size_t i = 0; i < 2; ++i) {
      // Checked before indexing, so ["a"] fails with length 1 and a two-element expectation rather
      // than reading past the end.
      if (i == v.size())
        return std::unexpected(invalid_length_text(i, with_count("struct Analysis", 2)));
      KARVEL_TRY_ASSIGN(*slots[i], read_text(v[i]));
    }
    // Surplus elements are found only after both fields were read: ["a","b","c"] fails with length
    // 3.
    if (v.size() > 2)
      return std::unexpected(invalid_length_text(v.size(), "fewer elements in array"));
    return std::optional<Analysis>(std::move(a));
  }
  return std::unexpected(invalid_type(v, "struct Analysis"));
}

// Reads field number index (declared order) from v into out.
std::expected<void, Err> read_field(std::size_t index, const JsonValue& v, HarnessApproval& out) {
  // Cases 6 and 10 copy the JSON value with no check. An index above 14 reads nothing and
  // succeeds.
  switch (index) {
    case 0: {
      KARVEL_TRY_ASSIGN(out.semantic_version, read_u16(v));
      return {};
    }
    case 1: {
      KARVEL_TRY_ASSIGN(out.scope, read_text(v));
      return {};
    }
    case 2: {
      KARVEL_TRY_ASSIGN(out.host_key_ed25519, read_text(v));
      return {};
    }
    case 3: {
      KARVEL_TRY_ASSIGN(out.host_petname, read_text(v));
      return {};
    }
    case 4: {
      KARVEL_TRY_ASSIGN(out.harness, read_text(v));
      return {};
    }
    case 5: {
      KARVEL_TRY_ASSIGN(out.session_id, read_text(v));
      return {};
    }
    case 6:
      out.origin = v;
      return {};
    case 7: {
      KARVEL_TRY_ASSIGN(out.tool_use_id, read_optional_text(v));
      return {};
    }
    case 8: {
      KARVEL_TRY_ASSIGN(out.cwd, read_text(v));
      return {};
    }
    case 9: {
      KARVEL_TRY_ASSIGN(out.tool_name, read_text(v));
      return {};
    }
    case 10:
      out.tool_input = v;
      return {};
    case 11: {
      KARVEL_TRY_ASSIGN(out.route, (read_unit_enum<Route>(v, k_route_variants)));
      return {};
    }
    case 12: {
      KARVEL_TRY_ASSIGN(out.urgency, (read_unit_enum<Urgency>(v, k_urgency_variants)));
      return {};
    }
    case 13: {
      KARVEL_TRY_ASSIGN(out.agent_reason, read_text(v));
      return {};
    }
    case 14: {
      KARVEL_TRY_ASSIGN(out.independent_analysis, read_analysis(v));
      return {};
    }
  }
  return {};
}

}  // namespace

// An object is read by name in any order; an array is read by position and must have exactly 15
// elements. Anything else fails as an invalid type.
std::expected<HarnessApproval, std::string> HarnessApproval::from_json(const JsonValue& value) {
  HarnessApproval out;
  if (value.is_object()) {
    // One flag per field index, so a repeated key fails at once and a missing required field is
    // found after the loop.
    std::array<bool, 15> seen{};
    for (auto it = value.begin(); it != value.end(); ++it) {
      std::size_t index = k_fields.size();
      for (std::size_t i = 0; i < k_fields.size(); ++i) {
        if (k_fields[i] == it.key()) index = i;
      }
      if (index == k_fields.size()) return std::unexpected(unknown_field_text(it.key(), k_fields));
      if (seen[index]) return std::unexpected(duplicate_field_text(it.key()));
      seen[index] = true;
      // Fields go into out as they are met, so the first failing field ends the read and out is
      // dropped.
      KARVEL_TRY(read_field(index, *it, out));
    }
    for (std::size_t i = 0; i < k_fields.size(); ++i) {
      // Only tool_use_id and independent_analysis may be absent; they keep what HarnessApproval
      // gives them by default.
      const bool optional = i == 7 || i == 14;
      if (!seen[i] && !optional) return std::unexpected(missing_field_text(k_fields[i]));
    }
    return out;
  }
  if (value.is_array()) {
    // The array form has no optional positions: an absent value must appear as null in its place.
    for (std::size_t i = 0; i < k_fields.size(); ++i) {
      if (i == value.size())
        return std::unexpected(invalid_length_text(i, with_count("struct HarnessApproval", 15)));
      KARVEL_TRY(read_field(i, value[i], out));
    }
    // A 16-element array fails only after all 15 fields were read.
    if (value.size() > k_fields.size())
      return std::unexpected(invalid_length_text(value.size(), "fewer elements in array"));
    return out;
  }
  return std::unexpected(invalid_type(value, "struct HarnessApproval"));
}

// Every key is written, absent optionals as null, so the object form reads back through from_json.
JsonValue to_json_value(const HarnessApproval& a) {
  JsonValue out = JsonValue::object();
  // Widened to an unsigned 64-bit value so the output is a plain unsigned number, which read_u16
  // accepts.
  out["semantic_version"] = static_cast<std::uint64_t>(a.semantic_version);
  out["scope"] = a.scope;
  out["host_key_ed25519"] = a.host_key_ed25519;
  out["host_petname"] = a.host_petname;
  out["harness"] = a.harness;
  out["session_id"] = a.session_id;
  out["origin"] = a.origin;
  out["tool_use_id"] = a.tool_use_id ? JsonValue(*a.tool_use_id) : JsonValue(nullptr);
  out["cwd"] = a.cwd;
  out["tool_name"] = a.tool_name;
  out["tool_input"] = a.tool_input;
  // Enums are written as bare name strings, one of the two forms read_unit_enum accepts.
  out["route"] = std::string(variant_name(a.route));
  out["urgency"] = std::string(variant_name(a.urgency));
  out["agent_reason"] = a.agent_reason;
  if (a.independent_analysis) {
    JsonValue analysis = JsonValue::object();
    analysis["producer"] = a.independent_analysis->producer;
    analysis["text"] = a.independent_analysis->text;
    out["independent_analysis"] = std::move(analysis);
  } else {
    out["independent_analysis"] = nullptr;
  }
  return out;
}

}  // namespace karvel::protocol
