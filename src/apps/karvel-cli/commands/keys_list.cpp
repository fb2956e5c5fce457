// keys list: the signing keys phones registered, as a table.

#include "apps/karvel-cli/command.hpp"
#include "apps/karvel-cli/keys.hpp"

namespace karvel::cli {
namespace {

void declare(Options& options, KeysList& args) {
  options.option("--device", "DEVICE", args.device, "Filter to one device's keys");
  options.option("--db-path", "DB_PATH", args.db_path, "Path to the daemon SQLite database");
}

[[nodiscard]] asio::awaitable<Result<int>> run(Context, KeysList args) {
  co_return exit_status(keys_list(args));
}

}  // namespace

std::unique_ptr<BoundCommand> keys_list_command(CLI::App& app) {
  return bind_command(app, declare, run);
}

}  // namespace karvel::cli
