// status: the daemon's health, or why it cannot be reached.

#include "apps/karvel-cli/command.hpp"
#include "apps/karvel-cli/commands.hpp"

namespace karvel::cli {
namespace {

[[nodiscard]] asio::awaitable<Result<int>> run(Context context, NoArguments) {
  co_return exit_status(co_await daemon_status(std::move(context.socket)));
}

}  // namespace

std::unique_ptr<BoundCommand> status_command(CLI::App& app) {
  return bind_command(app, run);
}

}  // namespace karvel::cli
