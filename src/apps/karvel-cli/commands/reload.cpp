// reload: SIGHUP to the daemon named by its pid file.

#include "apps/karvel-cli/command.hpp"
#include "apps/karvel-cli/commands.hpp"

namespace karvel::cli {
namespace {

[[nodiscard]] asio::awaitable<Result<int>> run(Context, NoArguments) {
  co_return exit_status(reload_daemon());
}

}  // namespace

std::unique_ptr<BoundCommand> reload_command(CLI::App& app) {
  return bind_command(app, run);
}

}  // namespace karvel::cli
