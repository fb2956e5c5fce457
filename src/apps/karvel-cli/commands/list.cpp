// list: checks the daemon is reachable; live session listing is not in the protocol yet.

#include "apps/karvel-cli/command.hpp"
#include "apps/karvel-cli/commands.hpp"

namespace karvel::cli {
namespace {

void declare(Options& options, List& args) {
  options.flag("--pending", args.pending, "Show only pending sessions");
}

[[nodiscard]] asio::awaitable<Result<int>> run(Context context, List args) {
  co_return exit_status(co_await list_sessions(std::move(context.socket), args));
}

}  // namespace

std::unique_ptr<BoundCommand> list_command(CLI::App& app) {
  return bind_command(app, declare, run);
}

}  // namespace karvel::cli
