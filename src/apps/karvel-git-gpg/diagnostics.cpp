#include "apps/karvel-git-gpg/diagnostics.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include "sys/file.hpp"

namespace karvel::git_gpg {

void print_diagnostic(std::string_view text) {
  (void)sys::write_all(STDERR_FILENO, fmt::format("karvel-git-gpg: {}\n", text));
}

}  // namespace karvel::git_gpg
