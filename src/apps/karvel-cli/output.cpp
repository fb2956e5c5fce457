/*
 * Keeps one process-wide StdoutState behind print, flush_stdout and Bulk, and escapes outside
 * texts for display. print writes straight to descriptor 1 unless a Bulk is alive. While one is,
 * text gathers in the buffer and goes out in 64 KiB pieces, and the last Bulk to end flushes the
 * rest. The first failed write is stored and later writes are dropped, so flush_stdout can report
 * that one failure. The escape functions decode UTF-8 one code point at a time through
 * next_code_point.
 */
#include "apps/karvel-cli/output.hpp"

#include <fmt/format.h>

#include <optional>
#include <system_error>

#include "base/utf8.hpp"
#include "sys/file.hpp"

namespace karvel::cli {
namespace {

constexpr std::size_t k_bulk_chunk = 64 * 1024;

struct StdoutState {
  std::string buffer;
  // Count of live Bulk objects; nesting works because only the destructor that brings it to 0
  // flushes.
  int bulk = 0;
  std::error_code error;  // of the first failed write
};

StdoutState& state() {
  static StdoutState s;
  return s;
}

void write_all(std::string_view text) {
  StdoutState& s = state();
  // Once a write has failed nothing more is written, so the stored error stays the first one.
  if (s.error) return;
  if (auto written = sys::write_all(1, text); !written) s.error = written.error();
}

// The code point at the start of text and its length in bytes; nullopt when the bytes there
// are not valid UTF-8 (then one byte is taken).
struct CodePoint {
  std::uint32_t value;
  std::size_t length;
};
[[nodiscard]] std::optional<CodePoint> next_code_point(std::string_view text) {
  const base::Utf8Unit unit = base::decode_one(text, 0);
  if (!unit.valid) return std::nullopt;
  return CodePoint{static_cast<std::uint32_t>(unit.code_point), unit.length};
}

bool short_escape(std::string& out, std::uint32_t c) {
  switch (c) {
    case '\t':
      out += "\\t";
      return true;
    case '\r':
      out += "\\r";
      return true;
    case '\n':
      out += "\\n";
      return true;
    default:
      return false;
  }
}

// escape_controls and escape_message: keep_lines leaves line feeds and tabs as they are.
std::string escape_for_terminal(std::string_view text, bool keep_lines) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto cp = next_code_point(text);
    if (!cp) {
      // An invalid byte is escaped alone and decoding resumes at the next byte; a lone 0xFF
      // becomes \x{ff}.
      out += fmt::format("\\x{{{:x}}}", static_cast<unsigned char>(text[0]));
      text.remove_prefix(1);
      continue;
    }
    const std::uint32_t c = cp->value;
    if (keep_lines && (c == '\n' || c == '\t')) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0)) {
      if (!short_escape(out, c)) out += fmt::format("\\u{{{:x}}}", c);
    } else {
      out.append(text.substr(0, cp->length));
    }
    text.remove_prefix(cp->length);
  }
  return out;
}

}  // namespace

void print(std::string_view text) {
  StdoutState& s = state();
  if (s.error) return;
  if (s.bulk == 0) {
    write_all(text);
    return;
  }
  s.buffer.append(text);
  // Writes only once 64 KiB have gathered; smaller output waits for a later print or the end of
  // the Bulk.
  if (s.buffer.size() >= k_bulk_chunk) {
    write_all(s.buffer);
    s.buffer.clear();
  }
}

Result<void> flush_stdout() {
  StdoutState& s = state();
  if (!s.buffer.empty()) {
    write_all(s.buffer);
    s.buffer.clear();
  }
  if (s.error) return std::unexpected("failed printing to stdout: " + s.error.message());
  return {};
}

bool stdout_failed() {
  return static_cast<bool>(state().error);
}

Bulk::Bulk() {
  ++state().bulk;
}

Bulk::~Bulk() {
  // A destructor cannot report: the error stays recorded, and the final flush reports it.
  if (--state().bulk == 0) static_cast<void>(flush_stdout());
}

std::string escape_controls(std::string_view text) {
  return escape_for_terminal(text, false);
}

std::string escape_message(std::string_view text) {
  return escape_for_terminal(text, true);
}

std::string escape_ascii(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto cp = next_code_point(text);
    const std::uint32_t c = cp ? cp->value : 0xfffd;
    text.remove_prefix(cp ? cp->length : 1);
    if (short_escape(out, c)) continue;
    if (c == '\\' || c == '\'' || c == '"') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c >= 0x20 && c <= 0x7e) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("\\u{{{:x}}}", c);
    }
  }
  return out;
}

}  // namespace karvel::cli
