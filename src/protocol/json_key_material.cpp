// Reading a KeyPublicMaterial from JSON text (the form the daemon's database stores).
//
// The value is read in two passes, as the MessagePack reader does: the tag "kind" is taken
// out while every other member is kept, in order, with repeats; then the chosen variant's
// fields are read from what was kept.

#include <fmt/format.h>

#include <array>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/json_parse.hpp"
#include "base/try.hpp"
#include "base/value_text.hpp"
#include "protocol/json_forms.hpp"

namespace karvel::protocol {
namespace {

using base::JsonError;
using base::JsonReader;
using base::JsonResult;
using base::JsonValue;

constexpr std::string_view k_tag = "kind";
constexpr std::string_view k_enum_description = "internally tagged enum KeyPublicMaterial";

struct VariantFields {
  std::string_view name;
  std::array<std::string_view, 2> fields;
  std::size_t count;
};

constexpr std::array<std::string_view, 4> k_variant_names{"SshFingerprint", "EvmAddress",
                                                          "X509SpkiSha256", "Raw"};
constexpr std::array<VariantFields, 4> k_variants{{
    {"SshFingerprint", {"fingerprint", "pubkey_blob_b64"}, 2},
    {"EvmAddress", {"address_hex", ""}, 1},
    {"X509SpkiSha256", {"digest_hex", ""}, 1},
    {"Raw", {"bytes_b64", ""}, 1},
}};

// What the tag pass keeps: the variant index, and the other members (object form) or the
// other elements (array form).
struct Tagged {
  std::size_t index = 0;
  bool is_map = true;
  std::vector<std::pair<std::string, JsonValue>> members;
  std::vector<JsonValue> elements;
};

// An error met by the tag pass itself rather than by the tokenizer: it has no position yet.
struct Outcome {
  std::optional<Tagged> tagged;
  std::optional<JsonError> error;
};

JsonResult<std::size_t> read_variant_identifier(JsonReader& reader) {
  KARVEL_TRY_ASSIGN(std::string name, reader.read_string_value("variant identifier"));
  for (std::size_t i = 0; i < k_variants.size(); ++i) {
    if (k_variants[i].name == name) return i;
  }
  return std::unexpected(reader.error_here(base::unknown_variant_text(name, k_variant_names)));
}

JsonError unpositioned(std::string message) {
  return JsonError{std::move(message)};
}

// After "{": members up to the closing brace (not consumed).
JsonResult<Outcome> read_tagged_object(JsonReader& reader) {
  Tagged tagged;
  std::optional<std::size_t> tag;
  bool first = true;
  for (;;) {
    KARVEL_TRY_ASSIGN(std::optional<std::string> key, reader.next_key(first));
    if (!key) break;
    if (*key == k_tag) {
      if (tag) return Outcome{std::nullopt, unpositioned(base::duplicate_field_text(k_tag))};
      KARVEL_TRY(reader.read_colon());
      KARVEL_TRY_ASSIGN(tag, read_variant_identifier(reader));
    } else {
      KARVEL_TRY(reader.read_colon());
      KARVEL_TRY_ASSIGN(JsonValue value, reader.read_value());
      tagged.members.emplace_back(std::move(*key), std::move(value));
    }
  }
  if (!tag) return Outcome{std::nullopt, unpositioned(base::missing_field_text(k_tag))};
  tagged.index = *tag;
  return Outcome{std::move(tagged), std::nullopt};
}

// After "[": the tag, then the other elements up to the closing bracket (not consumed).
JsonResult<Outcome> read_tagged_array(JsonReader& reader) {
  Tagged tagged;
  tagged.is_map = false;
  bool first = true;
  KARVEL_TRY_ASSIGN(bool has_tag, reader.next_element(first));
  if (!has_tag) return Outcome{std::nullopt, unpositioned(base::missing_field_text(k_tag))};
  KARVEL_TRY_ASSIGN(tagged.index, read_variant_identifier(reader));
  for (;;) {
    KARVEL_TRY_ASSIGN(bool more, reader.next_element(first));
    if (!more) break;
    KARVEL_TRY_ASSIGN(JsonValue value, reader.read_value());
    tagged.elements.push_back(std::move(value));
  }
  return Outcome{std::move(tagged), std::nullopt};
}

// Reads the top-level value's tag. A tag-pass error is positioned where the reader stands
// once the container's closing bracket, if it is next, has been consumed.
JsonResult<Tagged> read_tag(JsonReader& reader) {
  auto c = reader.skip_whitespace();
  if (!c) return std::unexpected(reader.error_at_peek("EOF while parsing a value"));
  if (*c != '{' && *c != '[') {
    KARVEL_TRY_ASSIGN(JsonValue scalar, reader.read_value());
    return std::unexpected(
        reader.error_here(base::json_invalid_type(scalar, k_enum_description).message));
  }
  const char close = *c == '{' ? '}' : ']';
  KARVEL_TRY(reader.enter_container());
  reader.advance();
  KARVEL_TRY_ASSIGN(Outcome outcome,
                    *c == '{' ? read_tagged_object(reader) : read_tagged_array(reader));
  if (outcome.error) {
    if (reader.skip_whitespace() == close) reader.advance();
    return std::unexpected(reader.error_here(std::move(outcome.error->message)));
  }
  reader.advance();  // the closing bracket
  reader.leave_container();
  return std::move(*outcome.tagged);
}

JsonResult<std::string> field_text(const JsonValue& value) {
  if (!value.is_string()) return std::unexpected(base::json_invalid_type(value, "a string"));
  return value.get<std::string>();
}

// The variant's field texts, in declared order.
JsonResult<std::array<std::string, 2>> read_fields(const Tagged& tagged) {
  const VariantFields& variant = k_variants[tagged.index];
  std::array<std::string, 2> texts;
  if (tagged.is_map) {
    std::array<bool, 2> seen{};
    for (const auto& [key, value] : tagged.members) {
      for (std::size_t f = 0; f < variant.count; ++f) {
        if (key != variant.fields[f]) continue;
        if (seen[f]) return std::unexpected(unpositioned(base::duplicate_field_text(key)));
        KARVEL_TRY_ASSIGN(texts[f], field_text(value));
        seen[f] = true;
      }
    }
    for (std::size_t f = 0; f < variant.count; ++f) {
      if (!seen[f])
        return std::unexpected(unpositioned(base::missing_field_text(variant.fields[f])));
    }
    return texts;
  }
  for (std::size_t f = 0; f < variant.count; ++f) {
    if (f >= tagged.elements.size()) {
      return std::unexpected(unpositioned(base::invalid_length_text(
          f, base::with_count(fmt::format("struct variant KeyPublicMaterial::{}", variant.name),
                              variant.count))));
    }
    KARVEL_TRY_ASSIGN(texts[f], field_text(tagged.elements[f]));
  }
  if (tagged.elements.size() > variant.count) {
    return std::unexpected(unpositioned(base::invalid_length_text(
        tagged.elements.size(),
        fmt::format("{} element{} in sequence", variant.count, variant.count == 1 ? "" : "s"))));
  }
  return texts;
}

KeyPublicMaterial make_variant(std::size_t index, std::array<std::string, 2>&& t) {
  switch (index) {
    case 0:
      return material::SshFingerprint{std::move(t[0]), std::move(t[1])};
    case 1:
      return material::EvmAddress{std::move(t[0])};
    case 2:
      return material::X509SpkiSha256{std::move(t[0])};
    default:
      return material::Raw{std::move(t[0])};
  }
}

}  // namespace

JsonResult<KeyPublicMaterial> read_key_public_material_json(std::string_view text) {
  JsonReader reader(text);
  KARVEL_TRY_ASSIGN(Tagged tagged, read_tag(reader));
  auto fields = read_fields(tagged);
  // Field errors are found after the whole value was read: they stand where the value ends.
  if (!fields) return std::unexpected(reader.error_here(std::move(fields.error().message)));
  KARVEL_TRY(reader.finish());
  return make_variant(tagged.index, std::move(*fields));
}

}  // namespace karvel::protocol
