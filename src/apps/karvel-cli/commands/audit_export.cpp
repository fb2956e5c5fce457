// audit export: every session of the audit log as CSV.

#include "apps/karvel-cli/audit.hpp"
#include "apps/karvel-cli/command.hpp"

namespace karvel::cli {
namespace {

void declare(Options& options, AuditExport& args) {
  options.option("--format", "FORMAT", args.format);
  options.option("--since", "SINCE", args.since);
  options.option("--db-path", "DB_PATH", args.db_path, "Path to the audit SQLite database");
}

[[nodiscard]] asio::awaitable<Result<int>> run(Context, AuditExport args) {
  co_return exit_status(audit_export(args));
}

}  // namespace

std::unique_ptr<BoundCommand> audit_export_command(CLI::App& app) {
  return bind_command(app, declare, run);
}

}  // namespace karvel::cli
