// cancel REQUEST_ID: an administrator's cancel, or (--own) the withdrawal of one's own request.

#include "apps/karvel-cli/command.hpp"
#include "apps/karvel-cli/commands.hpp"

namespace karvel::cli {
namespace {

void declare(Options& options, Cancel& args) {
  options.positional("request_id", "REQUEST_ID", args.request_id, "Request ID to cancel");
  options.option("--reason", "REASON", args.reason, "Optional reason for cancellation");
  options.flag("--own", args.own,
               "Withdraw a request created by your uid, including after daemon restart");
}

[[nodiscard]] asio::awaitable<Result<int>> run(Context context, Cancel args) {
  co_return exit_status(co_await cancel_request(std::move(context.socket), std::move(args)));
}

}  // namespace

std::unique_ptr<BoundCommand> cancel_command(CLI::App& app) {
  return bind_command(app, declare, run);
}

}  // namespace karvel::cli
