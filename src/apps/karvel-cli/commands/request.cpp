// request: a test approval request, waiting for the decision.

#include <CLI/CLI.hpp>

#include "apps/karvel-cli/command.hpp"
#include "apps/karvel-cli/commands.hpp"

namespace karvel::cli {
namespace {

void declare(Options& options, Request& args) {
  options.option("--category", "CATEGORY", args.category,
                 "Category: SshSigning, SshAuth, Sudo, CryptoSign, AgentTool, Manual");
  // --title is the one required option: the parser rejects a call without it before run. A bad
  // --category is only caught later, by parse_category inside test_request.
  options.option("--title", "TITLE", args.title, "Short title shown on the phone")->required();
  options.option("--body", "BODY", args.body, "Longer body / details");
  options.option("--timeout", "TIMEOUT", args.timeout, "Seconds before the daemon auto-denies");
  options.flag("--wait-until-decided", args.wait_until_decided,
               "Keep this request pending until decided or this caller disconnects");
}

// There is no exit_status wrap, because test_request already yields the status (0 approved, 1
// denied or timed out). Its error value passes through unchanged.
[[nodiscard]] asio::awaitable<Result<int>> run(Context context, Request args) {
  co_return co_await test_request(std::move(context.socket), std::move(args));
}

}  // namespace

std::unique_ptr<BoundCommand> request_command(CLI::App& app) {
  return bind_command(app, declare, run);
}

}  // namespace karvel::cli
