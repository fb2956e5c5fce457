#pragma once
// Unicode white space over UTF-8 text, as git objects and configuration values are trimmed
// and split here.

#include <string_view>
#include <vector>

namespace karvel::git_gpg {

// Unicode White_Space: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t c);

// text without white space at either end. text must be valid UTF-8.
std::string_view trim_white_space(std::string_view text);

// The non-empty pieces of text between runs of white space. text must be valid UTF-8.
std::vector<std::string_view> split_white_space(std::string_view text);

}  // namespace karvel::git_gpg
