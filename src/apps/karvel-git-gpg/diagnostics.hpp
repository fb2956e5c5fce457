#pragma once
// The program's diagnostics. The program has no logging: each diagnostic is one message on
// stderr.

#include <string>
#include <string_view>

namespace karvel::git_gpg {

// Writes "karvel-git-gpg: {text}\n" to stderr in one write where the system allows; a failed
// write is dropped, there being nowhere else to report it.
void print_diagnostic(std::string_view text);

}  // namespace karvel::git_gpg
