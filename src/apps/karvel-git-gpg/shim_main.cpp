#include "apps/karvel-git-gpg/shim_main.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <exception>

#include "apps/karvel-git-gpg/config.hpp"
#include "apps/karvel-git-gpg/diagnostics.hpp"
#include "apps/karvel-git-gpg/gpg_args.hpp"
#include "apps/karvel-git-gpg/passthrough.hpp"
#include "apps/karvel-git-gpg/signing.hpp"
#include "sys/runtime.hpp"

namespace karvel::git_gpg {
namespace {

// A closed stdin, stdout or stderr would be taken by the next descriptor opened (the
// runtime's, the daemon socket), and the signature could land there. A close-on-exec
// placeholder opened the wrong way round fails reads and writes as a closed descriptor
// does, and the real gpg still inherits a closed descriptor.
void hold_closed_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int placeholder = ::open("/dev/null", (fd == 0 ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
    if (placeholder < 0) continue;
    if (placeholder != fd) {
      ::dup3(placeholder, fd, O_CLOEXEC);
      ::close(placeholder);
    }
  }
}

}  // namespace

asio::awaitable<void> git_shim_main(std::vector<std::string> args) {
  const GpgArgs gpg = parse_gpg_args(args);
  std::optional<GitShimConfig> config = load_git_shim_config();
  if (!gpg.is_sign) exec_real_gpg(config ? config->real_gpg : std::string("gpg"), args);
  if (!config) {
    print_diagnostic(fmt::format("signing requested but no valid config (${})", k_config_env));
    ::_exit(1);
  }
  std::optional<std::int32_t> status_fd = gpg.status_fd;
  GitShimConfig owned = std::move(*config);
  auto result = co_await run_git_signing(std::move(owned), std::move(status_fd));
  if (!result) {
    print_diagnostic(result.error());
    ::_exit(1);
  }
}

int run_git_shim_main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  hold_closed_standard_descriptors();
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  std::optional<sys::Runtime> runtime;
  try {
    // One call, one task: a single executor. SIGINT and SIGTERM keep their default action,
    // so an interrupt while git is still writing the object ends the call before any
    // request reaches the daemon.
    runtime.emplace(1, sys::StopSignals::default_action);
  } catch (const std::exception& e) {
    print_diagnostic(fmt::format("Failed building the Runtime: {}", e.what()));
    return 1;
  }
  runtime->block_on(git_shim_main(std::move(args)));
  return 0;
}

}  // namespace karvel::git_gpg
