// deny REQUEST_ID: a trusted local denial of one pending tool call.

#include "apps/karvel-cli/command.hpp"
#include "apps/karvel-cli/commands.hpp"

namespace karvel::cli {
namespace {

void declare(Options& options, Deny& args) {
  options.positional("request_id", "REQUEST_ID", args.request_id, "Request ID to deny");
}

[[nodiscard]] asio::awaitable<Result<int>> run(Context context, Deny args) {
  auto decision = protocol::Decision::Denied;
  co_return exit_status(
      co_await local_decision(std::move(context.socket), args.request_id, decision));
}

}  // namespace

std::unique_ptr<BoundCommand> deny_command(CLI::App& app) {
  return bind_command(app, declare, run);
}

}  // namespace karvel::cli
