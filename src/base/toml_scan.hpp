#pragma once
// The lexical layer of the TOML parser: a cursor over the text and the scanners of
// strings, keys, numbers and date-times. Internal to the parser; the text is known to be
// valid UTF-8 before any scanner runs.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/toml.hpp"

namespace karvel::base::toml_detail {

class TomlCursor {
 public:
  explicit TomlCursor(std::string_view text) : m_text(text) {}

  std::string_view text() const { return m_text; }
  std::size_t pos() const { return m_pos; }
  void set_pos(std::size_t pos) { m_pos = pos; }
  bool at_end() const { return m_pos >= m_text.size(); }
  // The byte ahead bytes from here, or '\0' past the end.
  char peek(std::size_t ahead = 0) const {
    return m_pos + ahead < m_text.size() ? m_text[m_pos + ahead] : '\0';
  }
  bool starts_with(std::string_view s) const { return m_text.substr(m_pos).starts_with(s); }
  void advance(std::size_t n = 1) { m_pos += n; }

  // Skips blanks and tabs.
  void skip_ws() {
    while (peek() == ' ' || peek() == '\t') advance();
  }
  // True at "\n" or "\r\n".
  bool at_newline() const { return peek() == '\n' || (peek() == '\r' && peek(1) == '\n'); }
  // Consumes "\n" or "\r\n"; false when neither is here.
  bool eat_newline() {
    if (peek() == '\n') {
      advance();
      return true;
    }
    if (peek() == '\r' && peek(1) == '\n') {
      advance(2);
      return true;
    }
    return false;
  }

  // An error at [from, from + len), clipped to the text.
  TomlError error_at(std::size_t from, std::size_t len, std::string message) const;
  // An error at the current byte (or the end of the text).
  TomlError error_here(std::string message) const;

 private:
  std::string_view m_text;
  std::size_t m_pos = 0;
};

// A comment from '#' to the end of the line (the newline stays). Refuses control
// characters other than tab.
[[nodiscard]] TomlResult<void> scan_comment(TomlCursor& in);

// A quoted or literal string, single- or multi-line, at its opening quote.
[[nodiscard]] TomlResult<std::string> scan_string(TomlCursor& in);

// A single-line quoted key or a bare key (the cursor is at it).
[[nodiscard]] TomlResult<std::string> scan_simple_key(TomlCursor& in);

// An integer, float, boolean or date-time at the cursor.
[[nodiscard]] TomlResult<TomlValue> scan_scalar(TomlCursor& in);

// True for A-Z a-z 0-9 _ -.
inline bool is_bare_key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

}  // namespace karvel::base::toml_detail
