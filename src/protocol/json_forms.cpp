/*
 * Turns three records into indented JSON text through their to_json_value, and builds the one-line
 * text of a DecisionSource. That text starts with the variant name; a variant with fields then has
 * its describe walk them in declared order into a DebugFields, which appends ", name: value"
 * pieces, and format_decision_source adds the closing " }".
 */
#include "protocol/json_forms.hpp"

#include <type_traits>

#include "base/json_write.hpp"
#include "base/value_text.hpp"

namespace karvel::protocol {
namespace {

// A field value as a debug form shows it: a text quoted, an optional Some(...) or None, a
// unit variant by name.
template <class F>
std::string debug_value(const F& value) {
  if constexpr (std::is_same_v<F, std::string>) {
    return base::debug_quote(value);
  } else if constexpr (base::IsOptional<F>::value) {
    // Recurses on the contained value, so an optional text prints as Some("...") with quotes.
    return value ? "Some(" + debug_value(*value) + ")" : "None";
  } else {
    static_assert(base::DescribedEnum<F>);
    return std::string(variant_name(value));
  }
}

// " { name: value, name: value }" from a record's fields.
struct DebugFields {
  std::string out;

  template <class F>
  void required(std::string_view key, const F& value) {
    // The first field opens the braces and later ones get a separator, so the text reads " { a: x,
    // b: y" until the caller closes it.
    out += out.empty() ? " { " : ", ";
    out += key;
    out += ": ";
    out += debug_value(value);
  }
  template <class F>
  void optional(std::string_view key, const std::optional<F>& value, InSequence = {}, Absent = {}) {
    // Optional fields print like required ones, as Some(...) or None; the two tag parameters only
    // match the describe call and are ignored.
    required(key, value);
  }
};

}  // namespace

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
  std::string out(variant_name(source));
  std::visit(
      [&](const auto& alternative) {
        using A = std::remove_cvref_t<decltype(alternative)>;
        // A unit variant has no fields, so only its name is printed, e.g. "CliOverride".
        if constexpr (base::HasFields<A>) {
          DebugFields fields;
          A::describe(fields, alternative);
          out += fields.out + " }";
        }
      },
      source);
  return out;
}

}  // namespace karvel::protocol
