// pair device: a single-use enrollment secret for a phone, with its URIs and QR code.

#include "apps/karvel-cli/command.hpp"
#include "apps/karvel-cli/commands.hpp"

namespace karvel::cli {
namespace {

// Every option lands unchanged in a PairDevice field. The defaults the help texts name (public_url
// and [database].path from the config) are not applied here; they are left to pair_device.
void declare(Options& options, PairDevice& args) {
  options.option("--config", "CONFIG", args.config,
                 "karveld config file to read public_url, ntfy settings, and db path from");
  options.option("--name", "NAME", args.name, "Friendly device name recorded at enrollment");
  options.option("--ttl", "TTL", args.ttl, "Seconds the enrollment secret remains valid");
  options.option("--db-path", "DB_PATH", args.db_path,
                 "Override the audit DB path (default: [database].path from config)");
  options.option("--url", "URL", args.url,
                 "Override the base URL the phone connects to (default: [daemon.http].public_url)");
  options.flag("--no-qr", args.no_qr, "Print only the URI, no terminal QR code");
  // Leaving --link-host out only drops the extra https line from the printout; the deep link and
  // its QR code are printed either way.
  options.option(
      "--link-host", "LINK_HOST", args.link_host,
      "Host of a (not-yet-deployed) invite-link shortener, for printing the shareable "
      "`https://<link_host>/i/<code>` form of the invite alongside the `karvel://invite` deep "
      "link. Omit to skip printing it — the deep link and its QR are enough to pair");
}

// pair_device runs synchronously and does not use the daemon socket in Context. Its Result becomes
// the exit status.
[[nodiscard]] asio::awaitable<Result<int>> run(Context, PairDevice args) {
  co_return exit_status(pair_device(std::move(args)));
}

}  // namespace

std::unique_ptr<BoundCommand> pair_device_command(CLI::App& app) {
  return bind_command(app, declare, run);
}

}  // namespace karvel::cli
