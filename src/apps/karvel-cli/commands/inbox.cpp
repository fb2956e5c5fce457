// inbox: the requests the daemon offers for a trusted local decision, as JSON.

#include "apps/karvel-cli/command.hpp"
#include "apps/karvel-cli/commands.hpp"

namespace karvel::cli {
namespace {

[[nodiscard]] asio::awaitable<Result<int>> run(Context context, NoArguments) {
  co_return exit_status(co_await local_inbox(std::move(context.socket)));
}

}  // namespace

std::unique_ptr<BoundCommand> inbox_command(CLI::App& app) {
  return bind_command(app, run);
}

}  // namespace karvel::cli
