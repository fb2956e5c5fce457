// The TOML 1.0 document parser: lines, headers, key/value pairs, arrays and inline tables,
// and the rules that keep a table from being defined twice.

#include <fmt/format.h>

#include "base/toml.hpp"
#include "base/toml_scan.hpp"
#include "base/toml_write.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"

namespace karvel::base {

namespace {

using toml_detail::TomlCursor;

struct KeyPart {
  std::string name;
  TomlSpan span;
};

// A key of a table path as it would be written: bare when it can be, else quoted.
std::string display_key(std::string_view key) {
  bool bare = !key.empty();
  for (char c : key) bare = bare && toml_detail::is_bare_key_char(c);
  if (bare) return std::string(key);
  return toml_string_text(key, ShortEscapes::quotes);
}

TomlError duplicate_key(std::string_view key, const std::vector<std::string>& table_path,
                        TomlSpan span) {
  if (table_path.empty())
    return TomlError(fmt::format("duplicate key `{}` in document root", key), span);
  std::string table;
  for (std::size_t i = 0; i < table_path.size(); ++i) {
    if (i != 0) table += '.';
    table += display_key(table_path[i]);
  }
  return TomlError(fmt::format("duplicate key `{}` in table `{}`", key, table), span);
}

class Parser {
 public:
  explicit Parser(std::string_view text) : m_in(text) {}

  [[nodiscard]] TomlResult<TomlValue> run() {
    // Three leading bytes matching this prefix are skipped before any line is read; spans stay
    // document offsets because the cursor only advances.
    if (m_in.starts_with("\xEF\xBB\xBF")) m_in.advance(3);
    TomlValue root = TomlValue::table(TomlTable(TomlTableOrigin::root));
    // Pairs go into this table: the root at first, then whatever table the latest header returned.
    TomlTable* current = &root.as_table();
    // Path of the current table from the root, reset by each header; parse_keyval uses it for
    // duplicate-key texts and the depth limit.
    std::vector<std::string> current_path;
    while (true) {
      m_in.skip_ws();
      if (m_in.at_end()) break;
      char c = m_in.peek();
      if (c == '#') {
        KARVEL_TRY(toml_detail::scan_comment(m_in));
      } else if (m_in.eat_newline()) {
        continue;
      } else if (c == '\r') {
        return std::unexpected(m_in.error_here("carriage return without line feed"));
      } else if (c == '[') {
        KARVEL_TRY_ASSIGN(current, parse_header(root.as_table(), current_path));
      } else {
        KARVEL_TRY(parse_keyval(*current, current_path));
      }
      // Every pair, header or comment must be followed by blanks, an optional comment, then a line
      // break or the end of text.
      KARVEL_TRY(expect_line_end());
    }
    return root;
  }

 private:
  // After a pair or a header: blanks, an optional comment, then a newline or the end.
  [[nodiscard]] TomlResult<void> expect_line_end() {
    m_in.skip_ws();
    // A trailing comment is consumed here, so a line like `a = 1 # note` ends cleanly.
    if (m_in.peek() == '#') KARVEL_TRY(toml_detail::scan_comment(m_in));
    if (m_in.at_end() || m_in.eat_newline()) return {};
    if (m_in.peek() == '\r')
      return std::unexpected(m_in.error_here("carriage return without line feed"));
    return std::unexpected(m_in.error_here("expected newline or comment"));
  }

  // Blanks, newlines and comments inside an array.
  [[nodiscard]] TomlResult<void> skip_array_space() {
    while (true) {
      m_in.skip_ws();
      // Any number of comments and line breaks may stand between array items, brackets and commas.
      if (m_in.peek() == '#') {
        KARVEL_TRY(toml_detail::scan_comment(m_in));
      } else if (!m_in.eat_newline()) {
        return {};
      }
    }
  }

  // A dotted key: simple keys joined by '.', blanks allowed around the dots.
  [[nodiscard]] TomlResult<std::vector<KeyPart>> parse_key() {
    std::vector<KeyPart> parts;
    while (true) {
      std::size_t start = m_in.pos();
      // Triple quotes are rejected before scan_simple_key sees them, so the error spans the three
      // quote characters.
      if (m_in.starts_with("\"\"\"") || m_in.starts_with("'''"))
        return std::unexpected(
            m_in.error_at(start, 3, "multi-line strings are not allowed as keys"));
      KARVEL_TRY_ASSIGN(std::string name, toml_detail::scan_simple_key(m_in));
      parts.push_back(KeyPart{std::move(name), TomlSpan{start, m_in.pos()}});
      // Each part adds a level, so an overly long dotted key fails here before any table is built.
      if (parts.size() > k_toml_max_depth)
        return std::unexpected(TomlError("nesting too deep", parts.back().span));
      // Blanks are skipped only to look for a dot; if none follows, the cursor goes back to just
      // after the key, and callers skip blanks themselves. For `a . b = 1` the parts are a and b.
      std::size_t before = m_in.pos();
      m_in.skip_ws();
      if (m_in.peek() != '.') {
        m_in.set_pos(before);
        return parts;
      }
      m_in.advance();
      m_in.skip_ws();
    }
  }

  // [a.b] or [[a.b]]; returns the table that the following pairs go into.
  [[nodiscard]] TomlResult<TomlTable*> parse_header(TomlTable& root,
                                                    std::vector<std::string>& path) {
    std::size_t start = m_in.pos();
    bool array = m_in.starts_with("[[");
    m_in.advance(array ? 2 : 1);
    m_in.skip_ws();
    KARVEL_TRY_ASSIGN(std::vector<KeyPart> parts, parse_key());
    m_in.skip_ws();
    if (array ? !m_in.starts_with("]]") : m_in.peek() != ']')
      return std::unexpected(m_in.error_here(array ? "expected `]]`" : "expected `]`"));
    m_in.advance(array ? 2 : 1);
    TomlSpan header_span{start, m_in.pos()};
    // An array header counts one extra level for the element table inside the array, so [[a.b]]
    // counts as three.
    if (parts.size() + (array ? 1 : 0) > k_toml_max_depth)
      return std::unexpected(TomlError("nesting too deep", header_span));

    // Header paths are absolute, so the path is rebuilt from the root on every header.
    path.clear();
    TomlTable* table = &root;
    // Every part but the last is walked: a missing one becomes an implied table; an array of
    // tables is entered through its latest element, so [a.b] after [[a]] lands in that element;
    // any other value is a duplicate.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      const KeyPart& part = parts[i];
      TomlEntry* entry = table->find_entry(part.name);
      if (!entry) {
        entry = &table->append(part.name, part.span,
                               TomlValue::table(TomlTable(TomlTableOrigin::implied)));
      }
      TomlValue& v = entry->value;
      if (v.kind() == TomlKind::table) {
        table = &v.as_table();
      } else if (v.kind() == TomlKind::array_of_tables) {
        table = &v.as_array().back().as_table();
      } else {
        return std::unexpected(duplicate_key(part.name, path, part.span));
      }
      path.push_back(part.name);
    }

    const KeyPart& last = parts.back();
    TomlEntry* entry = table->find_entry(last.name);
    // A plain header may create its table or claim an implied one exactly once by turning it into
    // a header table; [a.b] then [a] works, but [a] twice, or [a] over a dotted or inline table,
    // fails.
    if (!array) {
      if (!entry) {
        entry = &table->append(
            last.name, last.span,
            TomlValue::table(TomlTable(TomlTableOrigin::header), TomlKind::table, header_span));
      } else if (entry->value.kind() == TomlKind::table &&
                 entry->value.as_table().origin() == TomlTableOrigin::implied) {
        entry->value.as_table().set_origin(TomlTableOrigin::header);
        entry->value.set_span(header_span);
      } else {
        return std::unexpected(duplicate_key(last.name, path, last.span));
      }
      path.push_back(last.name);
      return &entry->value.as_table();
    }

    // An array header appends a fresh element table. Only an entry of kind array_of_tables accepts
    // it, so a static `a = []` followed by [[a]] is a duplicate.
    TomlValue element =
        TomlValue::table(TomlTable(TomlTableOrigin::header), TomlKind::table, header_span);
    if (!entry) {
      TomlValue::Array items;
      items.push_back(std::move(element));
      entry = &table->append(
          last.name, last.span,
          TomlValue::array(std::move(items), TomlKind::array_of_tables, header_span));
    } else if (entry->value.kind() == TomlKind::array_of_tables) {
      entry->value.as_array().push_back(std::move(element));
    } else {
      return std::unexpected(duplicate_key(last.name, path, last.span));
    }
    path.push_back(last.name);
    return &entry->value.as_array().back().as_table();
  }

  // key = value, into table whose path from the root is path.
  [[nodiscard]] TomlResult<void> parse_keyval(TomlTable& table,
                                              const std::vector<std::string>& path) {
    KARVEL_TRY_ASSIGN(std::vector<KeyPart> parts, parse_key());
    m_in.skip_ws();
    if (m_in.peek() != '=') return std::unexpected(m_in.error_here("expected `=`"));
    m_in.advance();
    m_in.skip_ws();

    // The full key path of the value is used for the depth limit and passed down to nested values.
    std::vector<std::string> value_path = path;
    for (const auto& p : parts) value_path.push_back(p.name);
    if (value_path.size() > k_toml_max_depth)
      return std::unexpected(TomlError("nesting too deep", parts.back().span));
    // The value is parsed before any intermediate table is created, so an error inside the value
    // is reported first.
    KARVEL_TRY_ASSIGN(TomlValue value, parse_value(value_path));

    std::vector<std::string> at = path;
    TomlTable* target = &table;
    // Intermediate keys may pass only through dotted or implied tables; header tables, inline
    // tables and scalars give a duplicate-key error.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      const KeyPart& part = parts[i];
      TomlEntry* entry = target->find_entry(part.name);
      if (!entry) {
        entry = &target->append(part.name, part.span,
                                TomlValue::table(TomlTable(TomlTableOrigin::dotted)));
      } else if (entry->value.kind() == TomlKind::table &&
                 (entry->value.as_table().origin() == TomlTableOrigin::dotted ||
                  entry->value.as_table().origin() == TomlTableOrigin::implied)) {
        // A dotted key defines the table; a later [header] may no longer open it.
        entry->value.as_table().set_origin(TomlTableOrigin::dotted);
      } else {
        return std::unexpected(duplicate_key(part.name, at, part.span));
      }
      target = &entry->value.as_table();
      at.push_back(part.name);
    }
    const KeyPart& last = parts.back();
    // The final key must be new in its target table, which also catches repeated keys inside one
    // inline table.
    if (target->find_entry(last.name))
      return std::unexpected(duplicate_key(last.name, at, last.span));
    target->append(last.name, last.span, std::move(value));
    return {};
  }

  // Any value; path is its key path (for the names in error texts). The path and the open
  // arrays and inline tables together may not nest deeper than k_toml_max_depth.
  [[nodiscard]] TomlResult<TomlValue> parse_value(const std::vector<std::string>& path) {
    char c = m_in.peek();
    std::size_t start = m_in.pos();
    if (c == '"' || c == '\'') {
      KARVEL_TRY_ASSIGN(std::string s, toml_detail::scan_string(m_in));
      return TomlValue::string(std::move(s), TomlSpan{start, m_in.pos()});
    }
    if (c == '[' || c == '{') {
      // The depth is raised before the check and lowered on both paths, keeping m_depth balanced;
      // with a key path of n parts, at most k_toml_max_depth minus n brackets may be open.
      if (++m_depth + path.size() > k_toml_max_depth) {
        --m_depth;
        return std::unexpected(m_in.error_here("nesting too deep"));
      }
      auto r = c == '[' ? parse_array(path) : parse_inline_table(path);
      --m_depth;
      return r;
    }
    // Anything not starting with a quote or bracket goes to the scalar scanner.
    return toml_detail::scan_scalar(m_in);
  }

  [[nodiscard]] TomlResult<TomlValue> parse_array(const std::vector<std::string>& path) {
    std::size_t start = m_in.pos();
    m_in.advance();
    TomlValue::Array items;
    while (true) {
      KARVEL_TRY(skip_array_space());
      // Checking for `]` before each item accepts both an empty array and a trailing comma, as in
      // [1, 2,].
      if (m_in.peek() == ']') break;
      KARVEL_TRY_ASSIGN(TomlValue item, parse_value(path));
      items.push_back(std::move(item));
      KARVEL_TRY(skip_array_space());
      if (m_in.peek() == ',') {
        m_in.advance();
        continue;
      }
      if (m_in.peek() == ']') break;
      return std::unexpected(m_in.error_here("expected `,` or `]`"));
    }
    // Consumes the closing bracket so the span covers the whole array.
    m_in.advance();
    return TomlValue::array(std::move(items), TomlKind::array, TomlSpan{start, m_in.pos()});
  }

  [[nodiscard]] TomlResult<TomlValue> parse_inline_table(const std::vector<std::string>& path) {
    std::size_t start = m_in.pos();
    m_in.advance();
    TomlTable table(TomlTableOrigin::inline_table);
    m_in.skip_ws();
    if (m_in.peek() != '}') {
      while (true) {
        // Pairs reuse parse_keyval against the local table with the outer path, so dotted keys
        // inside and duplicate keys get the same rules and error texts as top-level pairs.
        KARVEL_TRY(parse_keyval(table, path));
        m_in.skip_ws();
        if (m_in.peek() == '}') break;
        if (m_in.peek() != ',') return std::unexpected(m_in.error_here("expected `,` or `}`"));
        m_in.advance();
        m_in.skip_ws();
        // Unlike arrays, a comma right before the closing brace is an error.
        if (m_in.peek() == '}')
          return std::unexpected(m_in.error_here("trailing comma in inline table"));
      }
    }
    m_in.advance();
    return TomlValue::table(std::move(table), TomlKind::inline_table, TomlSpan{start, m_in.pos()});
  }

  TomlCursor m_in;
  std::size_t m_depth = 0;  // arrays and inline tables open around the cursor
};

}  // namespace

TomlResult<TomlValue> parse_toml(std::string_view text) {
  TomlResult<TomlValue> result;
  // UTF-8 is checked on the whole text before parsing, so the parser only ever sees valid text.
  if (auto valid = check_utf8(as_bytes(text)); !valid) {
    const Utf8Error& bad = valid.error();
    // The span starts at the first bad byte and covers error_len bytes, or one when that length is
    // absent, clipped to the text end.
    std::size_t len = bad.error_len.value_or(1);
    TomlError err(bad.message(),
                  TomlSpan{bad.valid_up_to, std::min(bad.valid_up_to + len, text.size())});
    result = std::unexpected(std::move(err));
  } else {
    result = Parser(text).run();
  }
  // Every failure, from the UTF-8 check or the parser, carries a copy of the whole text alongside
  // its span.
  if (!result) result.error().document = std::string(text);
  return result;
}

}  // namespace karvel::base
