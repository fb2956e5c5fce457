// The TOML value tree, date-time text and the rendering of errors with their source line.

#include <fmt/format.h>

#include <algorithm>

#include "base/toml.hpp"

namespace karvel::base {

std::string TomlDatetime::to_string() const {
  std::string out;
  // The fields are zero-padded, so a date with month 3 and day 7 prints as "-03-07".
  if (date) out += fmt::format("{:04}-{:02}-{:02}", date->year, date->month, date->day);
  if (date && time) out += 'T';
  if (time) {
    out += fmt::format("{:02}:{:02}:{:02}", time->hour, time->minute, time->second);
    // fraction_digits is not used here. The nanoseconds are padded to nine digits and trailing
    // zeros are dropped, so 500000000 prints as ".5" and zero prints no fraction.
    if (time->nanosecond != 0) {
      std::string digits = fmt::format("{:09}", time->nanosecond);
      digits.erase(digits.find_last_not_of('0') + 1);
      out += '.';
      out += digits;
    }
  }
  if (offset_minutes) {
    // offset_is_z chooses "Z" over "+00:00", though both have offset 0.
    if (offset_is_z) {
      out += 'Z';
    } else {
      int m = *offset_minutes;
      char sign = m < 0 ? '-' : '+';
      if (m < 0) m = -m;
      // -330 prints as "-05:30".
      out += fmt::format("{}{:02}:{:02}", sign, m / 60, m % 60);
    }
  }
  return out;
}

std::string_view toml_kind_name(TomlKind kind) {
  switch (kind) {
    case TomlKind::string:
      return "string";
    case TomlKind::integer:
      return "integer";
    case TomlKind::floating:
      return "float";
    case TomlKind::boolean:
      return "boolean";
    case TomlKind::datetime:
      return "datetime";
    case TomlKind::array:
      return "array";
    case TomlKind::inline_table:
      return "inline table";
    case TomlKind::table:
      return "table";
    case TomlKind::array_of_tables:
      return "array of tables";
  }
  // Reached only for a value outside the listed kinds.
  return "value";
}

std::size_t TomlTable::size() const {
  return m_entries.size();
}
bool TomlTable::empty() const {
  return m_entries.empty();
}

const TomlEntry* TomlTable::find_entry(std::string_view key) const {
  // This is a linear search in entry order, and the first entry with the key wins.
  for (const auto& e : m_entries)
    if (e.key == key) return &e;
  return nullptr;
}

TomlEntry* TomlTable::find_entry(std::string_view key) {
  for (auto& e : m_entries)
    if (e.key == key) return &e;
  return nullptr;
}

const TomlValue* TomlTable::find(std::string_view key) const {
  const TomlEntry* e = find_entry(key);
  return e ? &e->value : nullptr;
}

TomlValue* TomlTable::find(std::string_view key) {
  TomlEntry* e = find_entry(key);
  return e ? &e->value : nullptr;
}

TomlEntry& TomlTable::append(std::string key, std::optional<TomlSpan> key_span, TomlValue value) {
  m_entries.push_back(TomlEntry{std::move(key), key_span, std::move(value)});
  return m_entries.back();
}

TomlValue::TomlValue(TomlKind kind, Data data, std::optional<TomlSpan> span)
    : m_kind(kind), m_span(span), m_data(std::move(data)) {}

TomlValue TomlValue::string(std::string s, std::optional<TomlSpan> span) {
  return TomlValue(TomlKind::string, std::move(s), span);
}

TomlValue TomlValue::integer(std::int64_t i, std::optional<TomlSpan> span) {
  return TomlValue(TomlKind::integer, i, span);
}

TomlValue TomlValue::floating(double d, std::optional<TomlSpan> span) {
  return TomlValue(TomlKind::floating, d, span);
}

TomlValue TomlValue::boolean(bool b, std::optional<TomlSpan> span) {
  return TomlValue(TomlKind::boolean, b, span);
}

TomlValue TomlValue::datetime(TomlDatetime dt, std::optional<TomlSpan> span) {
  return TomlValue(TomlKind::datetime, dt, span);
}

TomlValue TomlValue::array(Array items, TomlKind kind, std::optional<TomlSpan> span) {
  // Any kind other than array_of_tables becomes a plain array.
  return TomlValue(kind == TomlKind::array_of_tables ? kind : TomlKind::array, std::move(items),
                   span);
}

TomlValue TomlValue::table(TomlTable t, TomlKind kind, std::optional<TomlSpan> span) {
  // Any kind other than inline_table becomes a plain table.
  return TomlValue(kind == TomlKind::inline_table ? kind : TomlKind::table, std::move(t), span);
}

const TomlValue* TomlValue::find(std::string_view key) const {
  const TomlTable* t = get_table();
  return t ? t->find(key) : nullptr;
}

const TomlValue* TomlValue::find_path(std::initializer_list<std::string_view> keys) const {
  const TomlValue* at = this;
  for (std::string_view k : keys) {
    // find gives null for any value that isn't a table, so a path through an array or scalar
    // yields null; an empty key list returns this value itself.
    at = at->find(k);
    if (!at) return nullptr;
  }
  return at;
}

namespace {

// Bytes of a UTF-8 sequence that starts with lead (1 for a stray continuation byte).
std::size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  // Continuation and invalid lead bytes count as one, so the loop always moves forward.
  return 1;
}

std::size_t count_chars(std::string_view s) {
  std::size_t n = 0;
  // A truncated sequence at the end can step i past size; the i < size test still ends the loop.
  for (std::size_t i = 0; i < s.size(); i += utf8_length(static_cast<unsigned char>(s[i]))) ++n;
  return n;
}

}  // namespace

TomlPosition toml_position(std::string_view text, std::size_t offset) {
  if (offset > text.size()) offset = text.size();
  TomlPosition pos;
  std::size_t line_start = 0;
  // Only '\n' starts a new line, so "\r\n" counts once; the line goes up by one for each newline
  // before offset.
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++pos.line;
      line_start = i + 1;
    }
  }
  // The column is counted in UTF-8 characters and starts at 1: after "é" (two bytes) the column is
  // 2.
  pos.column = count_chars(text.substr(line_start, offset - line_start)) + 1;
  return pos;
}

std::string TomlError::display() const {
  // Without text or span the message comes back alone, with the key path added, as in "missing
  // field `host` in `a.b`".
  if (!document || !span) {
    std::string out = message;
    if (!key_path.empty()) {
      out += " in `";
      for (std::size_t i = 0; i < key_path.size(); ++i) {
        if (i != 0) out += '.';
        out += key_path[i];
      }
      out += '`';
    }
    return out;
  }
  std::string_view text = *document;
  std::size_t begin = std::min(span->begin, text.size());
  // end is clamped to be no less than begin, so an inverted or out-of-range span still renders.
  std::size_t end = std::max(begin, std::min(span->end, text.size()));
  TomlPosition pos = toml_position(text, begin);

  std::size_t last_newline = text.substr(0, begin).rfind('\n');
  std::size_t line_start = last_newline == std::string_view::npos ? 0 : last_newline + 1;
  std::size_t line_end = text.find('\n', begin);
  if (line_end == std::string_view::npos) line_end = text.size();
  std::string_view line = text.substr(line_start, line_end - line_start);
  // A CRLF line is shown without its '\r'.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

  // The carets stop at the end of the first line, and at least one is drawn even for an empty span
  // at a line end.
  std::size_t marked_end = std::min(end, line_start + line.size());
  std::size_t carets = marked_end > begin ? count_chars(text.substr(begin, marked_end - begin)) : 0;
  if (carets == 0) carets = 1;

  std::string number = std::to_string(pos.line);
  std::string gutter(number.size(), ' ');
  std::string out = fmt::format("TOML parse error at line {}, column {}\n", pos.line, pos.column);
  out += fmt::format("{} |\n", gutter);
  out += fmt::format("{} | {}\n", number, line);
  // The caret indent is the column in characters; tabs in the line are not widened to match.
  out += fmt::format("{} | {}{}\n", gutter, std::string(pos.column - 1, ' '),
                     std::string(carets, '^'));
  out += message;
  return out;
}

}  // namespace karvel::base
