/*
 * Hands a non-signing call to the real gpg by replacing the process. resolve_program repeats
 * execvp's PATH search, so is_this_program can compare the would-be target with /proc/self/exe
 * before any exec. exec_real_gpg then restores SIGPIPE and execs. Every failure ends in refuse,
 * which prints a diagnostic and exits with 127.
 */
#include "apps/karvel-git-gpg/passthrough.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "apps/karvel-git-gpg/diagnostics.hpp"
#include "base/value_text.hpp"
#include "sys/os_error.hpp"

namespace karvel::git_gpg {
namespace {

// glibc's execvp searches this when PATH is unset.
constexpr std::string_view k_default_path = "/bin:/usr/bin";

// _exit ends at once, without atexit handlers or static destructors.
[[noreturn]] void refuse(const std::string& program, std::string_view reason) {
  print_diagnostic(
      fmt::format("failed to exec real gpg {}: {}", base::debug_quote(program), reason));
  ::_exit(127);
}

// The path must stat, be a regular file, and pass access(X_OK), which checks against the real user
// and group ids.
bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

// An empty name gives nullopt. A name with "/" is returned without any check. PATH
// "/usr/bin::/bin" tries /usr/bin, then ".", then /bin. The loop ends after the entry that reaches
// the end of PATH.
std::optional<std::string> resolve_program(std::string_view program) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string_view::npos) return std::string(program);
  const char* env = std::getenv("PATH");
  const std::string_view path = env ? std::string_view(env) : k_default_path;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = std::min(path.find(':', start), path.size());
    std::string dir(path.substr(start, end - start));
    if (dir.empty()) dir = ".";  // an empty entry is the working directory
    std::string candidate = dir + "/" + std::string(program);
    if (is_executable_file(candidate)) return candidate;
    if (end == path.size()) return std::nullopt;
    start = end + 1;
  }
}

// False when either stat fails, so a target that cannot be looked at is not refused by this check.
bool is_this_program(const std::string& path) {
  struct stat self {};
  struct stat other {};
  if (::stat("/proc/self/exe", &self) != 0 || ::stat(path.c_str(), &other) != 0) return false;
  return self.st_dev == other.st_dev && self.st_ino == other.st_ino;
}

void exec_real_gpg(const std::string& program, std::span<const std::string> args) {
  // c_str would stop at the first nul, so execvp would run a different name than the one given.
  if (program.find('\0') != std::string::npos) refuse(program, "nul byte found in provided data");
  if (const auto resolved = resolve_program(program); resolved && is_this_program(*resolved))
    refuse(program,
           fmt::format("{} is karvel-git-gpg itself; set real_gpg to the real gpg", *resolved));

  // The size is args plus two, for the program name and the terminating nullptr execvp needs.
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  ::execvp(program.c_str(), argv.data());
  // errno is saved before signal() runs, since that call may change it.
  const int saved = errno;
  ::signal(SIGPIPE, SIG_IGN);
  refuse(program, sys::os_error_text(saved));
}

}  // namespace karvel::git_gpg
