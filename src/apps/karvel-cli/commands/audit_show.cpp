// audit show REQUEST_ID: one session of the audit log in full.

#include "apps/karvel-cli/audit.hpp"
#include "apps/karvel-cli/command.hpp"

namespace karvel::cli {
namespace {

void declare(Options& options, AuditShow& args) {
  options.positional("request_id", "REQUEST_ID", args.request_id, "Request ID to show");
  options.option("--db-path", "DB_PATH", args.db_path, "Path to the audit SQLite database");
}

[[nodiscard]] asio::awaitable<Result<int>> run(Context, AuditShow args) {
  co_return exit_status(audit_show(args));
}

}  // namespace

std::unique_ptr<BoundCommand> audit_show_command(CLI::App& app) {
  return bind_command(app, declare, run);
}

}  // namespace karvel::cli
