// pair walletconnect: a fixed notice.

#include "apps/karvel-cli/command.hpp"
#include "apps/karvel-cli/commands.hpp"

namespace karvel::cli {
namespace {

[[nodiscard]] asio::awaitable<Result<int>> run(Context, NoArguments) {
  pair_walletconnect();
  co_return 0;
}

}  // namespace

std::unique_ptr<BoundCommand> pair_walletconnect_command(CLI::App& app) {
  return bind_command(app, run);
}

}  // namespace karvel::cli
