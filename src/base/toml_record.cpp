// Record and value readers over the TOML value tree, with their fixed error texts.

#include "base/toml_record.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace karvel::base {

namespace {

// The date-time stands in a map view as one entry under this key.
constexpr std::string_view k_datetime_key = "$__toml_private_datetime";

// Decodes one UTF-8 sequence at s[i] (the text is valid UTF-8); advances i.
std::uint32_t next_code_point(std::string_view s, std::size_t& i) {
  auto b = [&](std::size_t k) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(s[k]));
  };
  std::uint32_t c = b(i);
  std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
  if (i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  std::uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (b(i + k) & 0x3F);
  i += len;
  return cp;
}

// Characters that a debug form shows as \u{..}: controls, format and separator characters.
bool needs_unicode_escape(std::uint32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) ||
         (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x206F) || cp == 0xFEFF ||
         (cp >= 0xFFF9 && cp <= 0xFFFB);
}

// Shortest round-trip digits written out without exponent, ".0" added to whole numbers.
std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  std::string s = fmt::format("{}", d);
  std::size_t e = s.find('e');
  if (e != std::string::npos) {
    int exponent = std::stoi(s.substr(e + 1));
    std::string mantissa = s.substr(0, e);
    bool negative = !mantissa.empty() && mantissa[0] == '-';
    if (negative) mantissa.erase(0, 1);
    std::size_t dot = mantissa.find('.');
    std::string digits = mantissa;
    long point = static_cast<long>(dot == std::string::npos ? mantissa.size() : dot);
    if (dot != std::string::npos) digits.erase(dot, 1);
    point += exponent;
    std::string plain;
    if (point <= 0) {
      plain = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
      plain = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
    } else {
      plain = digits.substr(0, static_cast<std::size_t>(point)) + "." +
              digits.substr(static_cast<std::size_t>(point));
    }
    s = negative ? "-" + plain : plain;
  }
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

template <class T>
TomlResult<T> unsigned_from_item(TomlValue&& value, std::string_view expected) {
  if (!value.is_integer()) return std::unexpected(toml_invalid_type(value, expected));
  std::int64_t i = value.as_integer();
  if (i < 0 || static_cast<std::uint64_t>(i) > std::numeric_limits<T>::max())
    return std::unexpected(
        toml_invalid_value(fmt::format("integer `{}`", i), expected, value.span()));
  return static_cast<T>(i);
}

}  // namespace

std::string toml_debug_quote(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    std::size_t start = i;
    std::uint32_t cp = next_code_point(text, i);
    switch (cp) {
      case 0:
        out += "\\0";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      default:
        break;
    }
    if (needs_unicode_escape(cp)) {
      out += fmt::format("\\u{{{:x}}}", cp);
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  out += '"';
  return out;
}

std::string describe_toml_value(const TomlValue& value) {
  switch (value.kind()) {
    case TomlKind::boolean:
      return fmt::format("boolean `{}`", value.as_bool());
    case TomlKind::integer:
      return fmt::format("integer `{}`", value.as_integer());
    case TomlKind::floating:
      return fmt::format("floating point `{}`", float_text(value.as_float()));
    case TomlKind::string:
      return "string " + toml_debug_quote(value.as_string());
    case TomlKind::table:
    case TomlKind::inline_table:
    case TomlKind::datetime:
      return "map";
    case TomlKind::array:
    case TomlKind::array_of_tables:
      return "sequence";
  }
  return "map";
}

TomlError toml_invalid_type(const TomlValue& found, std::string_view expected) {
  return TomlError(
      fmt::format("invalid type: {}, expected {}", describe_toml_value(found), expected),
      found.span());
}

TomlError toml_invalid_value(std::string_view found, std::string_view expected,
                             std::optional<TomlSpan> span) {
  return TomlError(fmt::format("invalid value: {}, expected {}", found, expected), span);
}

TomlError toml_missing_field(std::string_view key) {
  return TomlError(fmt::format("missing field `{}`", key));
}

TomlError toml_duplicate_field(std::string_view key) {
  return TomlError(fmt::format("duplicate field `{}`", key));
}

TomlError toml_invalid_length(std::size_t count, std::string_view expected) {
  return TomlError(fmt::format("invalid length {}, expected {}", count, expected));
}

std::string toml_unknown_variant_message(std::string_view text,
                                         std::span<const std::string_view> names) {
  if (names.empty()) return fmt::format("unknown variant `{}`, there are no variants", text);
  std::string expected;
  if (names.size() == 1) {
    expected = fmt::format("`{}`", names[0]);
  } else if (names.size() == 2) {
    expected = fmt::format("`{}` or `{}`", names[0], names[1]);
  } else {
    expected = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i != 0) expected += ", ";
      expected += fmt::format("`{}`", names[i]);
    }
  }
  return fmt::format("unknown variant `{}`, expected {}", text, expected);
}

void toml_fill_span(TomlError& err, const std::optional<TomlSpan>& span) {
  if (!err.span) err.span = span;
}

TomlError toml_error_in_entry(TomlError err, std::string_view key,
                              const std::optional<TomlSpan>& value_span,
                              const std::optional<TomlSpan>& key_span) {
  toml_fill_span(err, value_span ? value_span : key_span);
  err.key_path.insert(err.key_path.begin(), std::string(key));
  return err;
}

TomlResult<std::string> string_from_toml_item(TomlValue&& value) {
  if (!value.is_string()) return std::unexpected(toml_invalid_type(value, "a string"));
  return std::move(value.as_string());
}

TomlResult<std::optional<std::string>> optional_string_from_toml_item(TomlValue&& value) {
  TRY_ASSIGN(std::string s, string_from_toml_item(std::move(value)));
  return std::optional<std::string>(std::move(s));
}

TomlResult<std::filesystem::path> path_from_toml_item(TomlValue&& value) {
  if (!value.is_string()) return std::unexpected(toml_invalid_type(value, "path string"));
  return std::filesystem::path(std::move(value.as_string()));
}

TomlResult<std::optional<std::filesystem::path>> optional_path_from_toml_item(TomlValue&& value) {
  TRY_ASSIGN(std::filesystem::path p, path_from_toml_item(std::move(value)));
  return std::optional<std::filesystem::path>(std::move(p));
}

TomlResult<bool> bool_from_toml_item(TomlValue&& value) {
  if (!value.is_bool()) return std::unexpected(toml_invalid_type(value, "a boolean"));
  return value.as_bool();
}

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
  for (TomlValue& element : value.as_array()) {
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
  TomlValue dropped = std::move(value);
}

TomlResult<void> toml_visit_map(
    TomlValue&& value,
    const std::function<TomlResult<void>(std::string key, TomlValue&& value)>& visit) {
  if (value.is_datetime()) {
    std::optional<TomlSpan> span = value.span();
    TomlResult<void> r = visit(std::string(k_datetime_key),
                               TomlValue::string(value.as_datetime().to_string(), span));
    if (!r) toml_fill_span(r.error(), span);
    return r;
  }
  if (value.is_array())
    return std::unexpected(TomlError("invalid type: sequence, expected a map", value.span()));
  if (!value.is_table()) return std::unexpected(toml_invalid_type(value, "a map"));
  for (TomlEntry& entry : value.as_table().entries()) {
    std::optional<TomlSpan> value_span = entry.value.span();
    TomlResult<void> r = visit(entry.key, std::move(entry.value));
    if (!r)
      return std::unexpected(
          toml_error_in_entry(std::move(r).error(), entry.key, value_span, entry.key_span));
  }
  return {};
}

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
    TRY_ASSIGN(std::size_t index, lookup(entry.key, entry.key_span));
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
  if (!r) toml_fill_span(r.error(), value.span());
  return r;
}

TomlRecord& TomlRecord::required_in_sequence() {
  if (!m_fields.empty()) m_fields.back().required_in_sequence = true;
  return *this;
}

void TomlRecord::add(std::string_view key, bool required,
                     std::function<TomlResult<void>(TomlValue&&)> read,
                     std::function<void()> set_default) {
  m_fields.push_back(Field{key, required, required, std::move(read), std::move(set_default)});
}

std::string TomlRecord::struct_text() const {
  return "struct " + m_name;
}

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
    std::size_t index = 0;
    while (index < m_fields.size() && m_fields[index].key != entry.key) ++index;
    if (index == m_fields.size()) {
      skip_toml_value(std::move(entry.value));
      continue;
    }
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
  for (std::size_t i = 0; i < m_fields.size(); ++i)
    if (!filled[i] && m_fields[i].required)
      return std::unexpected(toml_missing_field(m_fields[i].key));
  for (std::size_t i = 0; i < m_fields.size(); ++i)
    if (!filled[i]) m_fields[i].set_default();
  return {};
}

TomlResult<void> TomlRecord::read_sequence(TomlValue::Array&& items) {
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
      field.set_default();
    }
  }
  return {};
}

}  // namespace karvel::base
