/*
 * Filters structured log events and writes each one as a single line. A process-wide State, built
 * on first use, holds the directives, the output descriptor and the colour flag behind one mutex.
 * set_filter and init_from_env replace the directives, and set_output changes where lines go.
 * event checks the filter under the lock, where the longest covering directive target decides. It
 * then builds the time, level, target, message and name=value fields and writes the whole line
 * while still holding the lock, so lines from different threads never interleave. Field
 * constructors render their values when built, so event only concatenates.
 */
#include "base/log.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

#include "base/json_write.hpp"
#include "base/time.hpp"
#include "base/value_text.hpp"

namespace karvel::base::log {
namespace {

struct Directive {
  std::string target;  // empty: every target
  Level level;
};

struct State {
  std::mutex mutex;
  // Until a filter is set, one directive for every target lets only errors through.
  std::vector<Directive> directives{{"", Level::error}};
  int fd = 1;
  bool colour = true;
};

State& state() {
  static State s;
  return s;
}

[[nodiscard]] std::optional<Level> parse_level(std::string_view text) {
  std::string lower;
  // ASCII-only lower-casing lets "INFO" and "Info" match. "off" maps to 0, below error (1); since
  // levels are compared with <=, nothing passes it.
  for (char c : text) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
  if (lower == "error") return Level::error;
  if (lower == "warn") return Level::warn;
  if (lower == "info") return Level::info;
  if (lower == "debug") return Level::debug;
  if (lower == "trace") return Level::trace;
  if (lower == "off") return static_cast<Level>(0);
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Splits on commas, trims blanks and tabs, and skips empty items. A bare level sets the global
// level, and a later one replaces an earlier one. A bare word that is not a level becomes a target
// at trace. A target=level item with an unknown level is dropped. The global directive is appended
// last, so "warn,a::b=debug" gives {a::b, debug} then {"", warn}.
std::vector<Directive> parse_directives(std::string_view text) {
  std::vector<Directive> out;
  std::optional<Level> global;
  while (!text.empty()) {
    std::size_t comma = text.find(',');
    std::string_view part = trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (part.empty()) continue;
    std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = parse_level(part)) {
        global = *level;
      } else {
        out.push_back({std::string(part), Level::trace});  // a bare target: everything
      }
      continue;
    }
    if (auto level = parse_level(trim(part.substr(eq + 1)))) {
      out.push_back({std::string(trim(part.substr(0, eq))), *level});
    }
  }
  out.push_back({"", global.value_or(Level::error)});
  return out;
}

// Whether directive target d covers target t ("a::b" covers "a::b" and "a::b::c").
bool covers(std::string_view d, std::string_view t) {
  // The "::" check keeps "a::b" from covering "a::bc".
  if (d.empty()) return true;
  if (!t.starts_with(d)) return false;
  return t.size() == d.size() || t.substr(d.size()).starts_with("::");
}

bool enabled_locked(const State& s, Level level, std::string_view target) {
  const Directive* best = nullptr;
  for (const auto& d : s.directives) {
    // Strict > keeps the first of equally long targets, so an explicit "=info" item beats the
    // appended global one. With {a::b, debug} and {"", warn}, info on a::b::c passes (3 <= 4), and
    // info on x does not (3 > 2).
    if (covers(d.target, target) && (!best || d.target.size() > best->target.size())) best = &d;
  }
  return best && static_cast<int>(level) <= static_cast<int>(best->level);
}

}  // namespace

Field::Field(std::string_view n, std::string_view text) : name(n), rendered(debug_quote(text)) {}
Field::Field(std::string_view n, std::int64_t number) : name(n), rendered(std::to_string(number)) {}
Field::Field(std::string_view n, std::uint64_t number)
    : name(n), rendered(std::to_string(number)) {}
Field::Field(std::string_view n, bool flag) : name(n), rendered(flag ? "true" : "false") {}

// An unset KARVEL_LOG parses as empty text, leaving only the error-level global directive.
// set_filter takes the mutex itself, so it runs before this lock; std::mutex is not recursive, so
// holding the lock during that call would deadlock.
void init_from_env() {
  const char* filter = std::getenv("KARVEL_LOG");
  const char* no_colour = std::getenv("NO_COLOR");
  set_filter(filter ? filter : "");
  auto& s = state();
  std::lock_guard lock(s.mutex);
  // A NO_COLOR that is set but empty keeps colour on.
  s.colour = !(no_colour && *no_colour);
}

void set_filter(std::string_view directives) {
  // Parsing happens outside the lock, so the lock is held only for the swap.
  auto parsed = parse_directives(directives);
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.directives = std::move(parsed);
}

// Uses the same split as parse_directives, but reports only target=level items whose level is
// unknown. Bare words are accepted as targets, so they are not reported. For example, "a=loud"
// gives {"a=loud", "invalid level `loud`"}.
std::vector<InvalidDirective> invalid_directives(std::string_view text) {
  std::vector<InvalidDirective> out;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view part = trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    const std::size_t eq = part.find('=');
    if (part.empty() || eq == std::string_view::npos) continue;
    const std::string_view level = trim(part.substr(eq + 1));
    if (!parse_level(level)) {
      out.push_back({std::string(part), "invalid level `" + std::string(level) + "`"});
    }
  }
  return out;
}

void set_output(int fd, bool colour) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.fd = fd;
  s.colour = colour;
}

bool enabled(Level level, std::string_view target) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  return enabled_locked(s, level, target);
}

void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (!enabled_locked(s, level, target)) return;

  // Both tables are indexed by the level's value; entry 0 is unused because "off" never passes the
  // filter. Names are padded to five characters (" WARN") so that targets line up. The colours are
  // ANSI codes: red, yellow, green, blue and magenta.
  static constexpr std::string_view k_names[] = {"", "ERROR", " WARN", " INFO", "DEBUG", "TRACE"};
  static constexpr std::string_view k_colours[] = {"",         "\x1b[31m", "\x1b[33m",
                                                   "\x1b[32m", "\x1b[34m", "\x1b[35m"};
  UtcTime now = UtcTime::now();
  // Rounds the time down to whole microseconds.
  now.nanoseconds -= now.nanoseconds % 1000;
  std::string line = format_rfc3339(now);
  line.push_back(' ');
  auto index = static_cast<std::size_t>(level);
  // With colour on, the level gets its colour, the target is dimmed and field names are italic,
  // each followed by a reset code.
  if (s.colour) {
    line += fmt::format("{}{}\x1b[0m \x1b[2m{}:\x1b[0m ", k_colours[index], k_names[index], target);
  } else {
    line += fmt::format("{} {}: ", k_names[index], target);
  }
  line += message;
  for (const auto& f : fields) {
    line.push_back(' ');
    if (s.colour) line += "\x1b[3m";
    line += f.name;
    if (s.colour) line += "\x1b[0m";
    line.push_back('=');
    line += f.rendered;
  }
  line.push_back('\n');
  std::string_view rest = line;
  // A partial write resumes from the first unwritten byte.
  while (!rest.empty()) {
    ssize_t n = ::write(s.fd, rest.data(), rest.size());
    if (n <= 0) break;  // a log line is never worth failing the program for
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace karvel::base::log
