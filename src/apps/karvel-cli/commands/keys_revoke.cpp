// keys revoke KEY_ID: why a key cannot be revoked from here (exit status 2).

#include "apps/karvel-cli/command.hpp"
#include "apps/karvel-cli/commands.hpp"

namespace karvel::cli {
namespace {

void declare(Options& options, KeysRevoke& args) {
  options.positional("key_id", "KEY_ID", args.key_id, "Key ID to revoke");
}

[[nodiscard]] asio::awaitable<Result<int>> run(Context, KeysRevoke args) {
  co_return keys_revoke_unimplemented(args.key_id);
}

}  // namespace

std::unique_ptr<BoundCommand> keys_revoke_command(CLI::App& app) {
  return bind_command(app, declare, run);
}

}  // namespace karvel::cli
