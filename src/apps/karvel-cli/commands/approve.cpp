// approve REQUEST_ID: a trusted local approval of one pending tool call.

#include "apps/karvel-cli/command.hpp"
#include "apps/karvel-cli/commands.hpp"

namespace karvel::cli {
namespace {

void declare(Options& options, Approve& args) {
  options.positional("request_id", "REQUEST_ID", args.request_id, "Request ID to approve");
}

[[nodiscard]] asio::awaitable<Result<int>> run(Context context, Approve args) {
  auto decision = protocol::Decision::Approved;
  co_return exit_status(
      co_await local_decision(std::move(context.socket), args.request_id, decision));
}

}  // namespace

std::unique_ptr<BoundCommand> approve_command(CLI::App& app) {
  return bind_command(app, declare, run);
}

}  // namespace karvel::cli
