#include "apps/karvel-git-gpg/diagnostics.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include "sys/file.hpp"

namespace karvel::git_gpg {

void print_diagnostic(std::string_view text) {
  // Standard error is the last place to report to: a failed write there has nowhere to go.
  static_cast<void>(sys::write_all(STDERR_FILENO, fmt::format("karvel-git-gpg: {}\n", text)));
}

}  // namespace karvel::git_gpg
