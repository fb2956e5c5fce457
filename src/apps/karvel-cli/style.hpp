#pragma once
// Terminal styling of karvel-cli's human output: glyphs and texts wrapped in an ANSI colour
// only when standard output (descriptor 1) is a terminal at the moment of the call, also
// where the text then goes to standard error. NO_COLOR does not change these.

#include <string>
#include <string_view>

namespace karvel::cli {

// Whether descriptor 1 is a terminal right now.
bool stdout_is_terminal();

std::string style_dot_red();
std::string style_dot_yellow();
std::string style_dot_green();
std::string style_warn();
std::string style_cross();
std::string style_check();
std::string style_red(std::string_view text);
std::string style_green(std::string_view text);
std::string style_yellow(std::string_view text);
std::string style_bold(std::string_view text);

// The same with the terminal test decided by the caller (code: 31 red, 32 green, 33 yellow,
// 1 bold).
std::string styled(std::string_view text, int code, bool terminal);

}  // namespace karvel::cli
