// ssh add USER@HOST: phone-key sign-in to a server from this machine.

#include "apps/karvel-cli/ssh_add.hpp"

#include "apps/karvel-cli/command.hpp"

namespace karvel::cli {
namespace {

// TARGET stays one USER@HOST string here. Splitting it, and the name and manager-socket defaults
// from the help texts, are left to ssh_add.
void declare(Options& options, SshAdd& args) {
  options.positional("target", "TARGET", args.target, "The server, as USER@HOST");
  options.option("--name", "NAME", args.name,
                 "The name to use with ssh (default: the host's first label)");
  options.option("--port", "PORT", args.port);
  options.option("--key", "KEY", args.key,
                 "Key id from `karvel-cli keys list`, when more than one could be used");
  options.option("--db-path", "DB_PATH", args.db_path, "Path to the daemon SQLite database");
  options.option("--manager-socket", "MANAGER_SOCKET", args.manager_socket,
                 "The SSH auth manager's socket (default: $XDG_RUNTIME_DIR/karvel/manager.sock)");
}

// Unlike the database-only commands such as keys list, this one hands ssh_add the daemon socket
// from Context along with the parsed options; both are moved in.
[[nodiscard]] asio::awaitable<Result<int>> run(Context context, SshAdd args) {
  co_return exit_status(co_await ssh_add(std::move(context.socket), std::move(args)));
}

}  // namespace

std::unique_ptr<BoundCommand> ssh_add_command(CLI::App& app) {
  return bind_command(app, declare, run);
}

}  // namespace karvel::cli
