// keys export-ssh KEY_ID: the OpenSSH public-key line of one active Ed25519 key.

#include "apps/karvel-cli/command.hpp"
#include "apps/karvel-cli/keys.hpp"

namespace karvel::cli {
namespace {

void declare(Options& options, KeysExportSsh& args) {
  options.positional("key_id", "KEY_ID", args.key_id);
  options.option("--db-path", "DB_PATH", args.db_path);
}

[[nodiscard]] asio::awaitable<Result<int>> run(Context, KeysExportSsh args) {
  co_return exit_status(print_ssh_public_key(args));
}

}  // namespace

std::unique_ptr<BoundCommand> keys_export_ssh_command(CLI::App& app) {
  return bind_command(app, declare, run);
}

}  // namespace karvel::cli
