#pragma once
// The quoted debug form of a text: double quotes around it, with backslash escapes.

#include <string>
#include <string_view>

namespace karvel::sshagent {

// "text" with \" \\ \n \r \t \0 escaped and other control characters as \u{hex}.
std::string debug_quote(std::string_view text);

}  // namespace karvel::sshagent
