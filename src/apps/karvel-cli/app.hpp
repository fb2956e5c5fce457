#pragma once
// The entry of karvel-cli: logging, the command line, one command on the runtime, and the
// one error line of a failed command.

namespace karvel::cli {

// Runs the process's command and gives its exit status: 0, 1 after a failure (printed as
// "✗ message" on standard error), 2 after a usage error, or a command's own status.
int cli_main(int argc, const char* const* argv);

}  // namespace karvel::cli
