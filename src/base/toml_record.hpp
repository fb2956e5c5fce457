#pragma once
// Reading configuration records out of a parsed TOML document.
//
// A record is read from a table or inline table (keys matched whole and case-sensitively,
// unknown keys skipped, the first failing value ends the reading, then absent required
// keys are named in declared order) or from an array whose elements are the fields in
// declared order. Every error carries the innermost span known and the key path down to
// it, so that, once the document text is attached, display() shows the line and column.
//
//   TomlResult<Dest> Dest::from_toml_item(TomlValue&& v) {
//     Dest d;
//     KARVEL_TRY(TomlRecord("Dest")
//             .required("host", d.host, string_from_toml_item)
//             .with_default("port", d.port, port_from_toml_item, std::uint16_t{22})
//             .optional("label", d.label, optional_string_from_toml_item)
//             .read(std::move(v)));
//     return d;
//   }

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/record_fields.hpp"
#include "base/toml.hpp"

namespace karvel::base {

// ---- error texts -------------------------------------------------------------------------

// How a value is named in "invalid type" texts: "boolean `true`", "integer `5`",
// "floating point `120.0`", "string \"x\"", "map" (tables and date-times) or "sequence".
std::string describe_toml_value(const TomlValue& value);

// "invalid type: {described value}, expected {expected}", at the value's span.
TomlError toml_invalid_type(const TomlValue& found, std::string_view expected);
// "invalid value: {found}, expected {expected}", at span.
TomlError toml_invalid_value(std::string_view found, std::string_view expected,
                             std::optional<TomlSpan> span);
// "missing field `{key}`", without span.
TomlError toml_missing_field(std::string_view key);
// "duplicate field `{key}`", without span.
TomlError toml_duplicate_field(std::string_view key);
// "invalid length {count}, expected {expected}", without span.
TomlError toml_invalid_length(std::size_t count, std::string_view expected);
// "unknown variant `{text}`, expected ..." listing names as `a`, `a` or `b`, or
// one of `a`, `b`, `c`; "unknown variant `{text}`, there are no variants" for none.
std::string toml_unknown_variant_message(std::string_view text,
                                         std::span<const std::string_view> names);

// Gives err the span when it has none yet.
void toml_fill_span(TomlError& err, const std::optional<TomlSpan>& span);
// An error from the value of a table entry: it gets the value's span (or the key's) when
// it has none, and the key goes to the front of its key path.
TomlError toml_error_in_entry(TomlError err, std::string_view key,
                              const std::optional<TomlSpan>& value_span,
                              const std::optional<TomlSpan>& key_span);

// ---- value readers -----------------------------------------------------------------------
// Each takes the value (strings are moved out) and converts nothing between kinds; an
// error without span gets the value's span.

// A string; otherwise invalid type expecting "a string".
[[nodiscard]] TomlResult<std::string> string_from_toml_item(TomlValue&& value);
// Present value read as a string.
[[nodiscard]] TomlResult<std::optional<std::string>> optional_string_from_toml_item(
    TomlValue&& value);
// A string taken as a path exactly as written; otherwise expecting "path string".
[[nodiscard]] TomlResult<std::filesystem::path> path_from_toml_item(TomlValue&& value);
// Present value read as a path.
[[nodiscard]] TomlResult<std::optional<std::filesystem::path>> optional_path_from_toml_item(
    TomlValue&& value);
// A boolean; otherwise expecting "a boolean".
[[nodiscard]] TomlResult<bool> bool_from_toml_item(TomlValue&& value);
// An integer 0..65535; "invalid value: integer `{}`, expected u16" out of range, invalid
// type expecting "u16" for other kinds.
[[nodiscard]] TomlResult<std::uint16_t> port_from_toml_item(TomlValue&& value);
// An integer 0..4294967295, as port_from_toml_item with "u32".
[[nodiscard]] TomlResult<std::uint32_t> u32_from_toml_item(TomlValue&& value);
// An integer 0..9223372036854775807, as port_from_toml_item with "u64".
[[nodiscard]] TomlResult<std::uint64_t> u64_from_toml_item(TomlValue&& value);

// The elements of an array or array of tables, handed one by one to read_element in
// document order. The first failing element ends the reading with its error (its span
// filled from the element); other kinds give invalid type expecting "a sequence".
[[nodiscard]] TomlResult<void> toml_visit_array(
    TomlValue&& value, const std::function<TomlResult<void>(TomlValue&&)>& read_element);

// A list read element by element with reader (a function TomlValue&& -> TomlResult<T>).
template <class Reader>
[[nodiscard]] auto list_from_toml_item(TomlValue&& value, Reader&& reader)
    -> TomlResult<std::vector<typename std::invoke_result_t<Reader, TomlValue&&>::value_type>> {
  using T = typename std::invoke_result_t<Reader, TomlValue&&>::value_type;
  std::vector<T> out;
  TomlResult<void> r =
      toml_visit_array(std::move(value), [&](TomlValue&& element) -> TomlResult<void> {
        auto item = reader(std::move(element));
        if (!item) return std::unexpected(std::move(item).error());
        out.push_back(std::move(*item));
        return {};
      });
  if (!r) return std::unexpected(std::move(r).error());
  return out;
}

// A list of strings (elements through string_from_toml_item).
[[nodiscard]] TomlResult<std::vector<std::string>> string_list_from_toml_item(TomlValue&& value);
// A list of paths (elements through path_from_toml_item).
[[nodiscard]] TomlResult<std::vector<std::filesystem::path>> path_list_from_toml_item(
    TomlValue&& value);

// Consumes the value of an unknown key, whatever it holds. Never fails.
void skip_toml_value(TomlValue&& value);

// The entries of a table or inline table, in document order, as visit(key, value). An
// error from visit gets the span of the value (or key) and the key in front of its path.
// A date-time counts as one entry whose value is its text as a string; an array or array of
// tables gives "invalid type: sequence, expected a map", any other kind invalid type
// expecting "a map".
[[nodiscard]] TomlResult<void> toml_visit_map(
    TomlValue&& value,
    const std::function<TomlResult<void>(std::string key, TomlValue&& value)>& visit);

// The position in names of an enumeration value: a string that is one of names, or a
// table with exactly one entry whose key is one of names and whose value is an empty table,
// inline table or array. Errors: the unknown-variant text (at the key for a table),
// "wanted exactly 1 element, found 0 elements", "wanted exactly 1 element, more than 1
// element", "expected empty table" (a table with entries), "expected empty array" (an array
// with elements), "expected table, found {kind}",
// and "wanted string or table" for any other kind.
[[nodiscard]] TomlResult<std::size_t> toml_variant_from_item(
    TomlValue&& value, std::span<const std::string_view> names);

// ---- records -----------------------------------------------------------------------------

// The field list of one record and its reading. Field slots are bound by reference and the
// keys must outlive the TomlRecord; fields are declared in order.
class TomlRecord {
 public:
  // name as it appears in "struct {name}" and "struct {name} with {n} elements".
  explicit TomlRecord(std::string name) : m_name(std::move(name)) {}

  // A field that must be present in both forms.
  template <class T, class Reader>
  TomlRecord& required(std::string_view key, T& slot, Reader reader) {
    add(key, true, read_into(slot, std::move(reader)), {});
    return *this;
  }

  // A field that takes fallback when absent.
  template <class T, class Reader, class D>
  TomlRecord& with_default(std::string_view key, T& slot, Reader reader, D fallback) {
    add(key, false, read_into(slot, std::move(reader)),
        [&slot, fallback = T(std::move(fallback))]() { slot = fallback; });
    return *this;
  }

  // A field with no value when absent. reader yields T or std::optional<T>.
  template <class T, class Reader>
  TomlRecord& optional(std::string_view key, std::optional<T>& slot, Reader reader) {
    add(key, false, read_into(slot, std::move(reader)), [&slot]() { slot.reset(); });
    return *this;
  }

  // Makes the field declared last required in the positional form as well.
  TomlRecord& required_in_sequence();

  // Reads the record from value: a table or inline table in the table form, an array or
  // array of tables in the positional form, a date-time as a table with one unknown key
  // (so the first required field is missing), and any scalar as "invalid type: {},
  // expected struct {name}". An error without span gets the value's span.
  [[nodiscard]] TomlResult<void> read(TomlValue&& value);

  // "struct {name}" and "struct {name} with {n} elements".
  std::string struct_text() const;
  std::string positional_text() const;

 private:
  using Field = RecordReaderField<TomlValue, TomlResult<void>>;

  // Reads a field's value with reader and stores it in slot.
  template <class S, class Reader>
  static auto read_into(S& slot, Reader reader) {
    return [&slot, reader = std::move(reader)](TomlValue&& v) -> TomlResult<void> {
      auto read = reader(std::move(v));
      if (!read) return std::unexpected(std::move(read).error());
      slot = std::move(*read);
      return {};
    };
  }

  void add(std::string_view key, bool required, std::function<TomlResult<void>(TomlValue&&)> read,
           std::function<void()> set_default);
  [[nodiscard]] TomlResult<void> read_table(TomlTable&& table);
  [[nodiscard]] TomlResult<void> read_sequence(TomlValue::Array&& items);
  [[nodiscard]] TomlResult<void> finish_table(const std::vector<bool>& filled);

  std::string m_name;
  std::vector<Field> m_fields;
};

// Parses text and reads its root table with reader (TomlValue&& -> TomlResult<T>). Any
// error comes back with the text attached, ready for display().
template <class Reader>
[[nodiscard]] auto read_toml_document(std::string_view text, Reader&& reader)
    -> std::invoke_result_t<Reader, TomlValue&&> {
  TomlResult<TomlValue> root = parse_toml(text);
  if (!root) return std::unexpected(std::move(root).error());
  auto r = reader(std::move(*root));
  if (!r) r.error().document = std::string(text);
  return r;
}

}  // namespace karvel::base
