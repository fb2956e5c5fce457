#pragma once
// Handing a call to the real gpg by replacing this process with it.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace karvel::git_gpg {

// The file execvp would run for program: program itself when it holds a "/", else the first
// executable regular file named program in the directories of PATH. nullopt when none is.
[[nodiscard]] std::optional<std::string> resolve_program(std::string_view program);

// True when path names this very executable (same device and inode as /proc/self/exe).
bool is_this_program(const std::string& path);

// Replaces the process with program (argument zero = program, then args unchanged), looked up
// in PATH when it holds no "/", with SIGPIPE back at its default action. Never returns: on
// failure it writes "karvel-git-gpg: failed to exec real gpg {quoted}: {reason}" and exits
// with status 127. A program that resolves to karvel-git-gpg itself is refused the same way,
// since it would only run itself again.
[[noreturn]] void exec_real_gpg(const std::string& program, std::span<const std::string> args);

}  // namespace karvel::git_gpg
