#pragma once
// Command lines through CLI11, behind one small wrapper shared by the programs: a parse
// either lets the program go on, or says how the process ends instead: the help text on
// standard output with status 0, or a usage error with a usage line on standard error with
// status 2. Parsed is the result of every program's command line, CLI11 or not.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace CLI {
class App;
}

namespace karvel::base::command_line {

// Exit status of every usage error.
inline constexpr int k_usage_status = 2;

// How a command line ends the process instead of running it.
struct Exit {
  int status = 0;    // 0 for help, k_usage_status for a usage error (karvel-localauth: 1)
  std::string text;  // for standard output when status is 0, else for standard error
  bool operator==(const Exit&) const = default;
};

// A program's settings read from its command line, or how the process ends instead.
template <class T>
using Parsed = std::expected<T, Exit>;

// Adds the standard "help" subcommand to app (the program or a command group): "help" alone
// gives app's help, "help NAME..." the help of the subcommand reached through those names
// ("help audit list"). parse() answers it at any level.
void add_help_subcommand(CLI::App& app);

// Parses args (the program's own name first, then its arguments) against app. nullopt when
// the program should go on; otherwise the help or the usage error. "--name=value" and
// "-n=value" both give the option the text after the equals sign, an empty one included
// (CLI11 itself would take the next argument for "--name=", and "=value" for "-n=value").
[[nodiscard]] std::optional<Exit> parse(CLI::App& app, std::span<const std::string> args);

// The same for main's argc and argv.
[[nodiscard]] std::optional<Exit> parse(CLI::App& app, int argc, const char* const* argv);

// A usage error raised after parsing, worded like the parser's own: "error: {message}", the
// usage line of the selected subcommand, and a pointer to --help.
Exit usage_error(const CLI::App& app, std::string_view message);

// Writes exit.text to standard output (status 0) or standard error and gives the status.
int finish(const Exit& exit);

}  // namespace karvel::base::command_line
