#pragma once
// Standard output of karvel-cli, and the escaping of texts that came from outside (the
// daemon, its database, a tool call) before they reach a terminal.
//
// SIGPIPE is ignored, so a reader that goes away (karvel-cli inbox | head -c1) shows up as a
// failed write here: the first failure is kept, later output is dropped, and the command
// ends with that failure instead of being killed by a signal.

#include <string>
#include <string_view>

#include "apps/karvel-cli/result.hpp"

namespace karvel::cli {

// Writes text to standard output at once (or into the bulk buffer, see Bulk). Never throws;
// a failed write is remembered.
void print(std::string_view text);

// Writes out what is buffered. Fails with "failed printing to stdout: {}" and the system
// error's text once any write has failed.
[[nodiscard]] Result<void> flush_stdout();

// Whether a write to standard output has failed; long outputs stop early when it has.
bool stdout_failed();

// While a Bulk lives, print() collects output and writes it in large pieces (a long export);
// its end writes out what is left.
class Bulk {
 public:
  Bulk();
  ~Bulk();
  Bulk(const Bulk&) = delete;
  Bulk& operator=(const Bulk&) = delete;
};

// Escapes control characters for display: tab, carriage return and line feed as \t, \r, \n;
// every other C0 or C1 control character and DEL as \u{hex}; a byte that is not part of
// valid UTF-8 as \x{hex}. Printable text, non-ASCII letters included, stays as it is.
std::string escape_controls(std::string_view text);

// Escapes a message shown whole (the "✗" line) like escape_controls, but keeps its line
// feeds and tabs: a message of several lines, such as a configuration parse error that
// shows the offending line, stays readable. Only what could change the terminal is escaped.
std::string escape_message(std::string_view text);

// Escapes one line for display so that only printable ASCII remains: \t \r \n; a backslash,
// a single or double quote with a backslash in front; blank to tilde as they are; every
// other character as \u{hex} (lower case, no leading zeros). Bytes that are not valid UTF-8
// become \u{fffd}.
std::string escape_ascii(std::string_view text);

}  // namespace karvel::cli
