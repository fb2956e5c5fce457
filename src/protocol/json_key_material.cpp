// Reading a KeyPublicMaterial from JSON text (the form the daemon's database stores).
//
// The value is read in two passes, as the MessagePack reader does: the tag "kind" is taken
// out while every other member is kept, in order, with repeats; then the chosen variant's
// fields are read from what was kept.

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "base/json_parse.hpp"
#include "base/json_record.hpp"
#include "base/try.hpp"
#include "base/value_text.hpp"
#include "protocol/json_forms.hpp"

namespace karvel::protocol {
namespace {

using base::JsonError;
using base::JsonReader;
using base::JsonResult;
using base::JsonValue;

constexpr base::VariantForm k_form = base::k_variant_form<KeyPublicMaterial>;
constexpr std::string_view k_tag = k_form.tag;
constexpr const auto& k_variant_names = base::k_variant_names<KeyPublicMaterial>;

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

[[nodiscard]] JsonResult<std::size_t> read_variant_identifier(JsonReader& reader) {
  KARVEL_TRY_ASSIGN(std::string name, reader.read_string_value("variant identifier"));
  for (std::size_t i = 0; i < k_variant_names.size(); ++i) {
    if (k_variant_names[i] == name) return i;
  }
  return std::unexpected(reader.error_here(base::unknown_variant_text(name, k_variant_names)));
}

JsonError unpositioned(std::string message) {
  return JsonError{std::move(message)};
}

// After "{": members up to the closing brace (not consumed).
[[nodiscard]] JsonResult<Outcome> read_tagged_object(JsonReader& reader) {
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
[[nodiscard]] JsonResult<Outcome> read_tagged_array(JsonReader& reader) {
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
[[nodiscard]] JsonResult<Tagged> read_tag(JsonReader& reader) {
  auto c = reader.skip_whitespace();
  if (!c) return std::unexpected(reader.error_at_peek("EOF while parsing a value"));
  if (*c != '{' && *c != '[') {
    KARVEL_TRY_ASSIGN(JsonValue scalar, reader.read_value());
    return std::unexpected(reader.error_here(
        base::json_invalid_type(scalar, fmt::format("internally tagged enum {}", k_form.name))
            .message));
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

// Reads the value of the field at `index` (declared order) into its slot.
struct FieldAt {
  std::size_t index;
  const JsonValue& value;
  std::size_t next = 0;
  JsonResult<void> result{};

  template <class F>
  void required(std::string_view, F& slot) {
    if (next++ != index) return;
    auto read = base::json_read<F>(value);
    if (!read) {
      result = std::unexpected(std::move(read).error());
      return;
    }
    slot = std::move(*read);
  }
};

// Variant A's fields from what the tag pass kept, read as the MessagePack reader reads
// buffered content: members by name (others ignored, none twice, every field present), or
// elements by position (exactly as many as there are fields).
template <class A>
[[nodiscard]] JsonResult<KeyPublicMaterial> read_variant(const Tagged& tagged) {
  const std::vector<std::string_view>& fields = base::record_field_names<A>();
  const std::size_t n = fields.size();
  A out{};
  auto read_at = [&](std::size_t index, const JsonValue& value) {
    FieldAt field{index, value};
    A::describe(field, out);
    return std::move(field.result);
  };
  if (tagged.is_map) {
    std::vector<bool> seen(n);
    for (const auto& [key, value] : tagged.members) {
      const auto f =
          static_cast<std::size_t>(std::find(fields.begin(), fields.end(), key) - fields.begin());
      if (f == n) continue;
      if (seen[f]) return std::unexpected(unpositioned(base::duplicate_field_text(key)));
      KARVEL_TRY(read_at(f, value));
      seen[f] = true;
    }
    for (std::size_t f = 0; f < n; ++f) {
      if (!seen[f]) return std::unexpected(unpositioned(base::missing_field_text(fields[f])));
    }
    return KeyPublicMaterial(std::move(out));
  }
  for (std::size_t f = 0; f < n; ++f) {
    if (f >= tagged.elements.size()) {
      return std::unexpected(unpositioned(base::invalid_length_text(
          f,
          base::with_count(fmt::format("struct variant {}::{}", k_form.name, A::record_name), n))));
    }
    KARVEL_TRY(read_at(f, tagged.elements[f]));
  }
  if (tagged.elements.size() > n) {
    return std::unexpected(unpositioned(base::invalid_length_text(
        tagged.elements.size(), fmt::format("{} element{} in sequence", n, n == 1 ? "" : "s"))));
  }
  return KeyPublicMaterial(std::move(out));
}

[[nodiscard]] JsonResult<KeyPublicMaterial> read_fields(const Tagged& tagged) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    using Reader = JsonResult<KeyPublicMaterial> (*)(const Tagged&);
    static constexpr Reader k_readers[] = {
        &read_variant<std::variant_alternative_t<I, KeyPublicMaterial>>...};
    return k_readers[tagged.index](tagged);
  }
  (std::make_index_sequence<std::variant_size_v<KeyPublicMaterial>>{});
}

}  // namespace

JsonResult<KeyPublicMaterial> read_key_public_material_json(std::string_view text) {
  JsonReader reader(text);
  KARVEL_TRY_ASSIGN(Tagged tagged, read_tag(reader));
  auto material = read_fields(tagged);
  // Field errors are found after the whole value was read: they stand where the value ends.
  if (!material) return std::unexpected(reader.error_here(std::move(material.error().message)));
  KARVEL_TRY(reader.finish());
  return material;
}

}  // namespace karvel::protocol
