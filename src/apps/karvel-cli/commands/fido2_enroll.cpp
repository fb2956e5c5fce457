// fido2 enroll: one new FIDO2 credential, appended to the broker's credential store.

#include "apps/karvel-cli/command.hpp"
#include "apps/karvel-cli/commands.hpp"
#include "apps/karvel-cli/fido2_device.hpp"

namespace karvel::cli {
namespace {

// Registers only credentials_path and user; a field the parser leaves unset reaches fido2_enroll
// with the Fido2Enroll struct's default.
void declare(Options& options, Fido2Enroll& args) {
  options.option("--credentials-path", "CREDENTIALS_PATH", args.credentials_path,
                 "Where to store (append) the enrolled credential. Point `broker.toml`'s "
                 "`fido2` factor `credentials_path` at this same file");
  options.option("--user", "USER", args.user,
                 "The local username the credential belongs to (defaults to $SUDO_USER, then "
                 "$USER)");
}

// Picks the real libfido2 binding here, while tests call fido2_enroll with a fake Fido2Api. The
// synchronous Result becomes the exit status.
[[nodiscard]] asio::awaitable<Result<int>> run(Context, Fido2Enroll args) {
  co_return exit_status(fido2_enroll(std::move(args), fido2::libfido2()));
}

}  // namespace

std::unique_ptr<BoundCommand> fido2_enroll_command(CLI::App& app) {
  return bind_command(app, declare, run);
}

}  // namespace karvel::cli
