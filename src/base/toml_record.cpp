// Record and value readers over the TOML value tree, with their fixed error texts.

#include "base/toml_record.hpp"

#include <fmt/format.h>

#include <limits>

#include "base/try.hpp"
#include "base/value_text.hpp"

namespace karvel::base {

namespace {

// The date-time stands in a map view as one entry under this key.
constexpr std::string_view k_datetime_key = "$__toml_private_datetime";

// Non-integers give a type error; negative or too-large integers give a value error naming the
// integer. For u16, 70000 fails with expected u16; for u64 only negatives fail, since any int64 at
// or above zero fits.
template <class T>
[[nodiscard]] TomlResult<T> unsigned_from_item(TomlValue&& value, std::string_view expected) {
  if (!value.is_integer()) return std::unexpected(toml_invalid_type(value, expected));
  std::int64_t i = value.as_integer();
  // The cast to unsigned happens only after the sign check, so the comparison against the maximum
  // is exact.
  if (i < 0 || static_cast<std::uint64_t>(i) > std::numeric_limits<T>::max())
    return std::unexpected(
        toml_invalid_value(ValueDescription::signed_int(i).describe(), expected, value.span()));
  return static_cast<T>(i);
}

// Date-times are described as maps, matching how toml_visit_map presents them as a one-entry map.
ValueDescription description_of(const TomlValue& value) {
  switch (value.kind()) {
    case TomlKind::boolean:
      return ValueDescription::boolean_value(value.as_bool());
    case TomlKind::integer:
      return ValueDescription::signed_int(value.as_integer());
    case TomlKind::floating:
      return ValueDescription::floating(value.as_float());
    case TomlKind::string:
      return ValueDescription::str(value.as_string());
    case TomlKind::table:
    case TomlKind::inline_table:
    case TomlKind::datetime:
      return ValueDescription::map();
    case TomlKind::array:
    case TomlKind::array_of_tables:
      return ValueDescription::seq();
  }
  // Reached only for a kind outside the enumerators listed above.
  return ValueDescription::map();
}

}  // namespace

std::string describe_toml_value(const TomlValue& value) {
  return description_of(value).describe();
}

TomlError toml_invalid_type(const TomlValue& found, std::string_view expected) {
  return TomlError(invalid_type_text(description_of(found), expected), found.span());
}

TomlError toml_invalid_value(std::string_view found, std::string_view expected,
                             std::optional<TomlSpan> span) {
  return TomlError(fmt::format("invalid value: {}, expected {}", found, expected), span);
}

TomlError toml_missing_field(std::string_view key) {
  return TomlError(missing_field_text(key));
}

TomlError toml_duplicate_field(std::string_view key) {
  return TomlError(duplicate_field_text(key));
}

TomlError toml_invalid_length(std::size_t count, std::string_view expected) {
  return TomlError(invalid_length_text(count, expected));
}

std::string toml_unknown_variant_message(std::string_view text,
                                         std::span<const std::string_view> names) {
  return unknown_variant_text(text, names);
}

// Only fills an empty span, so the innermost location found deepest in the read is kept as the
// error bubbles up.
void toml_fill_span(TomlError& err, const std::optional<TomlSpan>& span) {
  if (!err.span) err.span = span;
}

// Each level puts its key in front, so a failure in field b of table a ends with key_path a, b;
// the value's span is preferred to the key's.
TomlError toml_error_in_entry(TomlError err, std::string_view key,
                              const std::optional<TomlSpan>& value_span,
                              const std::optional<TomlSpan>& key_span) {
  toml_fill_span(err, value_span ? value_span : key_span);
  err.key_path.insert(err.key_path.begin(), std::string(key));
  return err;
}

TomlResult<std::string> string_from_toml_item(TomlValue&& value) {
  if (!value.is_string()) return std::unexpected(toml_invalid_type(value, "a string"));
  // The string is moved out, leaving the consumed value empty of it.
  return std::move(value.as_string());
}

// On success the optional is always engaged; the wrapper only changes the result type.
TomlResult<std::optional<std::string>> optional_string_from_toml_item(TomlValue&& value) {
  KARVEL_TRY_ASSIGN(std::string s, string_from_toml_item(std::move(value)));
  return std::optional<std::string>(std::move(s));
}

TomlResult<std::filesystem::path> path_from_toml_item(TomlValue&& value) {
  if (!value.is_string()) return std::unexpected(toml_invalid_type(value, "path string"));
  return std::filesystem::path(std::move(value.as_string()));
}

TomlResult<std::optional<std::filesystem::path>> optional_path_from_toml_item(TomlValue&& value) {
  KARVEL_TRY_ASSIGN(std::filesystem::path p, path_from_toml_item(std::move(value)));
  return std::optional<std::filesystem::path>(std::move(p));
}

TomlResult<bool> bool_from_toml_item(TomlValue&& value) {
  if (!value.is_bool()) return std::unexpected(toml_invalid_type(value, "a boolean"));
  return value.as_bool();
}

// Reads any integer from 0 to 65535; nothing limits it to port numbers.
TomlResult<std::uint16_t> port_from_toml_item(TomlValue&& value) {
  return unsigned_from_item<std::uint16_t>(std::move(value), "u16");
}

TomlResult<std::uint32_t> u32_from_toml_item(TomlValue&& value) {
  return unsigned_from_item<std::uint32_t>(std::move(value), "u32");
}

TomlResult<std::uint64_t> u64_from_toml_item(TomlValue&& value) {
  return unsigned_from_item<std::uint64_t>(std::move(value), "u64");
}

TomlResult<void> toml_visit_array(
    TomlValue&& value, const std::function<TomlResult<void>(TomlValue&&)>& read_element) {
  if (!value.is_array()) return std::unexpected(toml_invalid_type(value, "a sequence"));
  // Elements are moved into the reader one by one; the first failure stops the walk.
  for (TomlValue& element : value.as_array()) {
    // The span is taken before the move, since the element is handed away to the reader.
    std::optional<TomlSpan> span = element.span();
    TomlResult<void> r = read_element(std::move(element));
    if (!r) {
      toml_fill_span(r.error(), span);
      return r;
    }
  }
  return {};
}

TomlResult<std::vector<std::string>> string_list_from_toml_item(TomlValue&& value) {
  return list_from_toml_item(std::move(value), string_from_toml_item);
}

TomlResult<std::vector<std::filesystem::path>> path_list_from_toml_item(TomlValue&& value) {
  return list_from_toml_item(std::move(value), path_from_toml_item);
}

void skip_toml_value(TomlValue&& value) {
  // Moving into a local that is destroyed at once releases the contents of the skipped value.
  TomlValue dropped = std::move(value);
}

TomlResult<void> toml_visit_map(
    TomlValue&& value,
    const std::function<TomlResult<void>(std::string key, TomlValue&& value)>& visit) {
  // A date-time is visited as a map with one entry under k_datetime_key whose value is the
  // date-time as a string; a failure gets the date-time's span if it has none.
  if (value.is_datetime()) {
    std::optional<TomlSpan> span = value.span();
    TomlResult<void> r = visit(std::string(k_datetime_key),
                               TomlValue::string(value.as_datetime().to_string(), span));
    if (!r) toml_fill_span(r.error(), span);
    return r;
  }
  // Arrays get this fixed text rather than the generic type error.
  if (value.is_array())
    return std::unexpected(TomlError("invalid type: sequence, expected a map", value.span()));
  if (!value.is_table()) return std::unexpected(toml_invalid_type(value, "a map"));
  for (TomlEntry& entry : value.as_table().entries()) {
    std::optional<TomlSpan> value_span = entry.value.span();
    // Entries are visited in table order, and each failure is tagged with the entry's key and
    // location.
    TomlResult<void> r = visit(entry.key, std::move(entry.value));
    if (!r)
      return std::unexpected(
          toml_error_in_entry(std::move(r).error(), entry.key, value_span, entry.key_span));
  }
  return {};
}

// Returns the index of a name in names, given either as a string or as a table with exactly one
// entry whose key is the name and whose value is an empty table or array. With names tcp and udp:
// "udp" gives 1, {udp = {}} gives 1, and {udp = 5} fails.
TomlResult<std::size_t> toml_variant_from_item(TomlValue&& value,
                                               std::span<const std::string_view> names) {
  auto lookup = [&](std::string_view text,
                    std::optional<TomlSpan> span) -> TomlResult<std::size_t> {
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == text) return i;
    return std::unexpected(TomlError(toml_unknown_variant_message(text, names), span));
  };
  TomlResult<std::size_t> r = [&]() -> TomlResult<std::size_t> {
    if (value.is_string()) return lookup(value.as_string(), value.span());
    if (!value.is_table()) return std::unexpected(TomlError("wanted string or table"));
    const TomlTable& table = value.as_table();
    if (table.empty())
      return std::unexpected(TomlError("wanted exactly 1 element, found 0 elements"));
    if (table.size() > 1)
      return std::unexpected(TomlError("wanted exactly 1 element, more than 1 element"));
    const TomlEntry& entry = table.entries().front();
    KARVEL_TRY_ASSIGN(std::size_t index, lookup(entry.key, entry.key_span));
    const TomlValue& inner = entry.value;
    switch (inner.kind()) {
      case TomlKind::table:
      case TomlKind::inline_table:
        if (!inner.as_table().empty()) return std::unexpected(TomlError("expected empty table"));
        return index;
      case TomlKind::array:
      case TomlKind::array_of_tables:
        if (!inner.as_array().empty()) return std::unexpected(TomlError("expected empty array"));
        return index;
      default:
        return std::unexpected(
            TomlError(fmt::format("expected table, found {}", toml_kind_name(inner.kind()))));
    }
  }();
  // Errors built without a span, such as the element-count texts, get the whole value's span here.
  if (!r) toml_fill_span(r.error(), value.span());
  return r;
}

TomlRecord& TomlRecord::required_in_sequence() {
  // Marks the field added last and does nothing when there is none, so it must follow directly the
  // add of the field it changes.
  if (!m_fields.empty()) m_fields.back().required_in_sequence = true;
  return *this;
}

void TomlRecord::add(std::string_view key, bool required,
                     std::function<TomlResult<void>(TomlValue&&)> read,
                     std::function<void()> set_default) {
  // The required flag also sets required_in_sequence, so required fields are needed by position
  // too; optional ones can be made positionally required afterwards.
  m_fields.push_back(Field{key, required, required, std::move(read), std::move(set_default)});
}

std::string TomlRecord::struct_text() const {
  return "struct " + m_name;
}

// For a record named Port with one field, this reads struct Port with 1 element.
std::string TomlRecord::positional_text() const {
  return fmt::format("struct {} with {} element{}", m_name, m_fields.size(),
                     m_fields.size() == 1 ? "" : "s");
}

TomlResult<void> TomlRecord::read(TomlValue&& value) {
  std::optional<TomlSpan> span = value.span();
  TomlResult<void> r;
  switch (value.kind()) {
    case TomlKind::table:
    case TomlKind::inline_table:
      r = read_table(std::move(value.as_table()));
      break;
    case TomlKind::array:
    case TomlKind::array_of_tables:
      r = read_sequence(std::move(value.as_array()));
      break;
    case TomlKind::datetime:
      // A date-time reads like an empty table: it fails if any field is required and otherwise
      // gives every field its default.
      r = finish_table(std::vector<bool>(m_fields.size(), false));
      break;
    default:
      r = std::unexpected(toml_invalid_type(value, struct_text()));
      break;
  }
  if (!r) toml_fill_span(r.error(), span);
  return r;
}

TomlResult<void> TomlRecord::read_table(TomlTable&& table) {
  std::vector<bool> filled(m_fields.size(), false);
  for (TomlEntry& entry : table.entries()) {
    // Fields are matched by a linear search in declaration order; a key matching no field is
    // skipped without error.
    std::size_t index = 0;
    while (index < m_fields.size() && m_fields[index].key != entry.key) ++index;
    if (index == m_fields.size()) {
      skip_toml_value(std::move(entry.value));
      continue;
    }
    // A second entry for a field already read is an error; filled is set only after a successful
    // read.
    if (filled[index]) return std::unexpected(toml_duplicate_field(entry.key));
    std::optional<TomlSpan> value_span = entry.value.span();
    TomlResult<void> r = m_fields[index].read(std::move(entry.value));
    if (!r)
      return std::unexpected(
          toml_error_in_entry(std::move(r).error(), entry.key, value_span, entry.key_span));
    filled[index] = true;
  }
  return finish_table(filled);
}

TomlResult<void> TomlRecord::finish_table(const std::vector<bool>& filled) {
  // All required fields are checked before any default is set, so on failure no default is
  // applied, and the first missing field in declaration order is named.
  for (std::size_t i = 0; i < m_fields.size(); ++i)
    if (!filled[i] && m_fields[i].required)
      return std::unexpected(toml_missing_field(m_fields[i].key));
  for (std::size_t i = 0; i < m_fields.size(); ++i)
    if (!filled[i]) m_fields[i].set_default();
  return {};
}

TomlResult<void> TomlRecord::read_sequence(TomlValue::Array&& items) {
  // Items are matched to fields by position; items past the last field are left unread without
  // error.
  for (std::size_t i = 0; i < m_fields.size(); ++i) {
    Field& field = m_fields[i];
    if (i < items.size()) {
      std::optional<TomlSpan> span = items[i].span();
      TomlResult<void> r = field.read(std::move(items[i]));
      if (!r) {
        toml_fill_span(r.error(), span);
        return r;
      }
    } else if (field.required_in_sequence) {
      return std::unexpected(toml_invalid_length(i, positional_text()));
    } else {
      // Fields not required by position take their default when their item is missing.
      field.set_default();
    }
  }
  return {};
}

}  // namespace karvel::base
