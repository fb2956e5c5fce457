// audit list: the newest sessions of the audit log as a table.

#include "apps/karvel-cli/audit.hpp"
#include "apps/karvel-cli/command.hpp"

namespace karvel::cli {
namespace {

void declare(Options& options, AuditList& args) {
  options.option("--category", "CATEGORY", args.category);
  options.option("--since", "SINCE", args.since);
  options.option("--limit", "LIMIT", args.limit);
  options.option("--db-path", "DB_PATH", args.db_path, "Path to the audit SQLite database");
}

[[nodiscard]] asio::awaitable<Result<int>> run(Context, AuditList args) {
  co_return exit_status(audit_list(args));
}

}  // namespace

std::unique_ptr<BoundCommand> audit_list_command(CLI::App& app) {
  return bind_command(app, declare, run);
}

}  // namespace karvel::cli
