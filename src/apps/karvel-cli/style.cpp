/*
 * Wraps glyphs and texts in an ANSI SGR colour sequence only when descriptor 1 is a terminal,
 * testing that again on every call. styled is the one place that builds the escape, and each
 * public style_ function passes its own code through the private style helper.
 */
#include "apps/karvel-cli/style.hpp"

#include <unistd.h>

namespace karvel::cli {
namespace {

constexpr int k_red = 31;
constexpr int k_green = 32;
constexpr int k_yellow = 33;
constexpr int k_bold = 1;

// The terminal test runs at the moment of each call, so texts styled before and after standard
// output is redirected can differ.
std::string style(std::string_view text, int code) {
  return styled(text, code, stdout_is_terminal());
}

}  // namespace

bool stdout_is_terminal() {
  return ::isatty(1) == 1;
}

std::string styled(std::string_view text, int code, bool terminal) {
  if (!terminal) return std::string(text);
  // For example styled("ok", 32, true) gives ESC "[32mok" ESC "[0m". The reset code 0 ends every
  // style, bold included.
  return "\x1b[" + std::to_string(code) + "m" + std::string(text) + "\x1b[0m";
}

std::string style_dot_red() {
  return style("●", k_red);
}
std::string style_dot_yellow() {
  return style("●", k_yellow);
}
std::string style_dot_green() {
  return style("●", k_green);
}
std::string style_warn() {
  return style("!", k_yellow);
}
std::string style_cross() {
  return style("✗", k_red);
}
std::string style_check() {
  return style("✓", k_green);
}
std::string style_red(std::string_view text) {
  return style(text, k_red);
}
std::string style_green(std::string_view text) {
  return style(text, k_green);
}
std::string style_yellow(std::string_view text) {
  return style(text, k_yellow);
}
std::string style_bold(std::string_view text) {
  return style(text, k_bold);
}

}  // namespace karvel::cli
