#include "apps/karvel-cli/app.hpp"

#include <fmt/format.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "apps/karvel-cli/args.hpp"
#include "apps/karvel-cli/output.hpp"
#include "apps/karvel-cli/style.hpp"
#include "base/log.hpp"
#include "sys/runtime.hpp"

namespace karvel::cli {
namespace {

void write_stderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Log lines go to standard output; a filter item that is not a directive is reported and
// skipped. karvel-cli itself logs nothing: the set-up serves the libraries' events.
void set_up_logging() {
  base::log::init_from_env();
  if (const char* filter = std::getenv("KARVEL_LOG")) {
    for (const auto& bad : base::log::invalid_directives(filter)) {
      write_stderr(fmt::format("ignoring `{}`: {}\n", escape_controls(bad.item),
                               escape_controls(bad.reason)));
    }
  }
}

// "✗ message" on standard error, after whatever standard output still holds.
int fail(const std::string& error) {
  // The command's own error is the one reported; a failed flush adds nothing to it.
  static_cast<void>(flush_stdout());
  write_stderr(fmt::format("{} {}\n", style_cross(), escape_message(error)));
  return 1;
}

}  // namespace

int cli_main(int argc, const char* const* argv) {
  // A reader that goes away must give a failed write, not a killed process (the runtime
  // ignores SIGPIPE too; parsing and logging come first).
  ::signal(SIGPIPE, SIG_IGN);
  set_up_logging();

  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  auto invocation = parse_command_line(arguments);
  if (!invocation) return base::command_line::finish(invocation.error());

  // One command, one connection at a time: a single executor serves it. SIGINT and SIGTERM
  // keep their default action: the command's blocking work (the typed confirmation, the
  // database, ssh) ends with the process, and nothing is sent after an interrupt.
  Result<int> result = std::unexpected(std::string("command did not finish"));
  try {
    sys::Runtime runtime(1, sys::StopSignals::default_action);
    auto done = runtime.block_on(invocation->bound->run(std::move(invocation->context)));
    if (done) result = std::move(*done);
  } catch (const std::exception& e) {
    result = std::unexpected(e.what());
  }
  if (!result) return fail(result.error());
  if (auto flushed = flush_stdout(); !flushed) return fail(flushed.error());
  return *result;
}

}  // namespace karvel::cli
