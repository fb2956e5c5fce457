// The TOML document printer.

#include "base/toml_write.hpp"

#include <fmt/format.h>

#include <cmath>
#include <vector>

#include "base/text_escape.hpp"

namespace karvel::base {

namespace {

// An empty key is not bare, so toml_key_text quotes it as an empty basic string; a key such as
// "a.b" is also quoted, because '.' fails the check, so it stays one key rather than a dotted
// path.
bool is_bare_key(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// A table or a non-empty array of tables: printed as sections rather than key = value.
bool is_section(const TomlValue& value) {
  if (value.is_table()) return true;
  return value.kind() == TomlKind::array_of_tables && !value.as_array().empty();
}

// NaN and infinities are spelled the TOML way, and a NaN's sign is dropped. fmt's shortest form
// prints 1.0 as "1", which would read back as an integer, so ".0" is added to give "1.0". A form
// such as "1e+20" already has an 'e' and is left as it is.
std::string float_text(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  std::string s = fmt::format("{}", d);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

// Declared ahead because inline_table_text and inline_text call each other for nested values.
std::string inline_text(const TomlValue& value);

// An empty table gives "{}"; otherwise entries are joined as "{ a = 1, b = 2 }", in entry order.
std::string inline_table_text(const TomlTable& table) {
  if (table.empty()) return "{}";
  std::string out = "{ ";
  bool first = true;
  for (const TomlEntry& e : table.entries()) {
    if (!first) out += ", ";
    first = false;
    out += toml_key_text(e.key) + " = " + inline_text(e.value);
  }
  return out + " }";
}

// A value on one line, as it stands inside an array or inline table.
std::string inline_text(const TomlValue& value) {
  // An empty array of tables is not a section, so it reaches this point as a plain value and
  // prints "[]".
  switch (value.kind()) {
    case TomlKind::string:
      return toml_string_text(value.as_string());
    case TomlKind::integer:
      return std::to_string(value.as_integer());
    case TomlKind::floating:
      return float_text(value.as_float());
    case TomlKind::boolean:
      return value.as_bool() ? "true" : "false";
    case TomlKind::datetime:
      return value.as_datetime().to_string();
    case TomlKind::array:
    case TomlKind::array_of_tables: {
      std::string out = "[";
      bool first = true;
      for (const TomlValue& e : value.as_array()) {
        if (!first) out += ", ";
        first = false;
        out += inline_text(e);
      }
      return out + "]";
    }
    case TomlKind::table:
    case TomlKind::inline_table:
      return inline_table_text(value.as_table());
  }
  // Reached only for a kind outside the listed enumerators; it yields empty text.
  return {};
}

// The value of a plain entry: arrays of two or more elements one element per line.
std::string entry_value_text(const TomlValue& value) {
  // For example, ["a"] stays "[\"a\"]", while ["a", "b"] becomes "[", then one line per element
  // such as "    \"a\",", then "]". Nested elements are always printed inline.
  if (!value.is_array() || value.as_array().size() < 2) return inline_text(value);
  std::string out = "[\n";
  for (const TomlValue& e : value.as_array()) out += "    " + inline_text(e) + ",\n";
  return out + "]";
}

// Walks the tree depth first, appending to m_out. m_path holds the keys from the root to the table
// being printed, which header() joins into the dotted section name.
class Printer {
 public:
  void section(const TomlTable& table, bool element, bool root) {
    bool has_plain = false;
    for (const TomlEntry& e : table.entries()) has_plain = has_plain || !is_section(e.value);
    // For example, if table a holds only table b, and b holds x = 1, no "[a]" is printed, only
    // "[a.b]". Each array element always gets its "[[...]]" header.
    if (!root && (element || has_plain || table.empty())) header(element);
    // Plain entries come before sub-sections: any key = value line after a header belongs to that
    // header, so entries printed later would fall into the last sub-table.
    for (const TomlEntry& e : table.entries()) {
      if (is_section(e.value)) continue;
      m_out += toml_key_text(e.key) + " = " + entry_value_text(e.value) + "\n";
    }
    for (const TomlEntry& e : table.entries()) {
      if (!is_section(e.value)) continue;
      // The key is pushed before the recursion and popped after it, so m_path always matches the
      // nesting depth.
      m_path.push_back(e.key);
      if (e.value.is_table()) {
        section(e.value.as_table(), false, false);
      } else {
        for (const TomlValue& item : e.value.as_array()) section(item.as_table(), true, false);
      }
      m_path.pop_back();
    }
  }

  // Rvalue-qualified, so the text is moved out only once the printer is finished with it.
  std::string take() && { return std::move(m_out); }

 private:
  void header(bool element) {
    // Every header except the first is preceded by one empty line.
    if (m_printed_header) m_out += '\n';
    m_printed_header = true;
    m_out += element ? "[[" : "[";
    for (std::size_t i = 0; i < m_path.size(); ++i) {
      if (i != 0) m_out += '.';
      m_out += toml_key_text(m_path[i]);
    }
    m_out += element ? "]]\n" : "]\n";
  }

  std::string m_out;
  std::vector<std::string> m_path;
  bool m_printed_header = false;
};

}  // namespace

std::string toml_key_text(std::string_view key) {
  if (is_bare_key(key)) return std::string(key);
  return toml_string_text(key);
}

std::string toml_string_text(std::string_view text, ShortEscapes set) {
  std::string out = "\"";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (const std::string_view escape = short_escape(c, set); !escape.empty()) {
      out += escape;
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{:04X}", c);
    } else {
      out += ch;
    }
  }
  out += '"';
  return out;
}

std::string write_toml_document(const TomlTable& root) {
  Printer printer;
  printer.section(root, false, true);
  return std::move(printer).take();
}

}  // namespace karvel::base
