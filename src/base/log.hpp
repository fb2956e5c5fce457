#pragma once
// Structured log events, one line each on standard output:
//   "2026-12-13T07:55:46.123456Z  INFO karvel_ssh_agent::proxy: message field=value ..."
// The filter comes from KARVEL_LOG: comma-separated directives, each a level
// ("info") or "target=level" ("karvel_ssh_agent::proxy=debug"); a target directive covers the
// target and everything below it ("a::b" covers "a::b::c"); the most specific one wins.
// Without KARVEL_LOG only errors are written. Colour unless NO_COLOR is set and non-empty.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace karvel::base::log {

enum class Level { error = 1, warn, info, debug, trace };

// Marks a text to be written as it is, without quotes (a path shown as plain text).
struct Plain {
  std::string_view text;
};

// One named field. Texts are written quoted and escaped; numbers, booleans and Plain bare.
struct Field {
  Field(std::string_view name, Plain text) : name(name), rendered(text.text) {}
  Field(std::string_view name, std::string_view text);
  Field(std::string_view name, const char* text) : Field(name, std::string_view(text)) {}
  Field(std::string_view name, const std::string& text) : Field(name, std::string_view(text)) {}
  Field(std::string_view name, std::int64_t number);
  Field(std::string_view name, std::uint64_t number);
  Field(std::string_view name, int number) : Field(name, std::int64_t{number}) {}
  Field(std::string_view name, unsigned number) : Field(name, std::uint64_t{number}) {}
  Field(std::string_view name, long long number) : Field(name, std::int64_t(number)) {}
  Field(std::string_view name, unsigned long long number) : Field(name, std::uint64_t(number)) {}
  Field(std::string_view name, bool flag);

  std::string_view name;
  std::string rendered;
};

// Reads KARVEL_LOG and NO_COLOR. Safe to call more than once; the last call wins.
void init_from_env();
// Sets the filter directly (same syntax as KARVEL_LOG); for tests and programs with a flag.
void set_filter(std::string_view directives);
// The items of a filter text that are not directives and are skipped, each with the
// reason ("invalid level `loud`"), in the order given.
struct InvalidDirective {
  std::string item;
  std::string reason;
};
std::vector<InvalidDirective> invalid_directives(std::string_view directives);

// Redirects output to a file descriptor (default 1) and turns colour on or off.
void set_output(int fd, bool colour);

// Whether an event of this level and target would be written.
bool enabled(Level level, std::string_view target);

// Writes one event line if the filter lets it through. Thread-safe.
void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

inline void error(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  event(Level::error, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  event(Level::warn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  event(Level::info, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  event(Level::debug, target, message, fields);
}

}  // namespace karvel::base::log
