// policy test CATEGORY: the daemon's policy action for a category and context.

#include "apps/karvel-cli/command.hpp"
#include "apps/karvel-cli/commands.hpp"

namespace karvel::cli {
namespace {

void declare(Options& options, PolicyTest& args) {
  options.positional("category", "CATEGORY", args.category,
                     "Category to test (SshSigning, SshAuth, Sudo, CryptoSign, AgentTool, Manual)");
  options.repeated("--ctx", "KEY=VALUE", args.context, "Additional context as key=value pairs");
}

[[nodiscard]] asio::awaitable<Result<int>> run(Context context, PolicyTest args) {
  co_return exit_status(co_await policy_test(std::move(context.socket), std::move(args)));
}

}  // namespace

std::unique_ptr<BoundCommand> policy_test_command(CLI::App& app) {
  return bind_command(app, declare, run);
}

}  // namespace karvel::cli
