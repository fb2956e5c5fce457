#pragma once
// What a command of karvel-cli is made of. The table (command_table.cpp) gives each command
// its name, its about text and the function that binds it; the command's own file declares
// its options, bound straight into the fields of its argument struct, and the function that
// runs them. Adding a command is adding its file and its row.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apps/karvel-cli/result.hpp"
#include "base/uuid.hpp"

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace karvel::cli {

// What every command is given besides its own arguments.
struct Context {
  std::string socket = "/run/karvel/karveld.sock";  // --socket: the daemon's socket
};

// The arguments of a command that takes none.
struct NoArguments {
  bool operator==(const NoArguments&) const = default;
};

// A command with its arguments bound. run gives the exit status (0 unless the command ends
// with a status of its own); a failure is printed by the caller.
class BoundCommand {
 public:
  virtual ~BoundCommand() = default;
  [[nodiscard]] virtual asio::awaitable<Result<int>> run(Context context) = 0;
};

// The arguments of type A, filled in as the command line is parsed, and the function that
// runs them.
template <class A>
class Bound final : public BoundCommand {
 public:
  using Run = asio::awaitable<Result<int>> (*)(Context, A);
  explicit Bound(Run run) : m_run(run) {}

  [[nodiscard]] asio::awaitable<Result<int>> run(Context context) override {
    return m_run(std::move(context), arguments);
  }

  A arguments;

 private:
  Run m_run;
};

// Declares options on one command's parser, each bound to a field. A value is converted once,
// as it is read: one that does not convert is a usage error ("invalid value '{}': expected a
// UUID", "... expected a decimal number from 0 to {max}"), one that does is stored in the
// field. The field's initial value is the default, shown in the help when it is not empty;
// an optional field has none.
class Options {
 public:
  explicit Options(CLI::App& app) : m_app(app) {}

  // An option that takes one value and may be given once. F is std::string, std::uint16_t,
  // std::uint32_t, std::uint64_t, or an optional std::string or base::Uuid.
  template <class F>
  CLI::Option* option(const char* name, const char* value_name, F& field, const char* help = "");

  // An option that may be given any number of times; its values in command-line order.
  CLI::Option* repeated(const char* name, const char* value_name, std::vector<std::string>& field,
                        const char* help);

  // A flag: no value, at most once; sets the field.
  CLI::Option* flag(const char* name, bool& field, const char* help);

  // A required positional argument (no default is shown). F is std::string or base::Uuid.
  template <class F>
  CLI::Option* positional(const char* id, const char* value_name, F& field, const char* help = "");

 private:
  CLI::App& m_app;
};

// The function of a table row: declares the command's options on app and gives the command,
// whose arguments the parse of app fills in.
using BindCommand = std::unique_ptr<BoundCommand> (*)(CLI::App& app);

// The usual binder of a command's file: arguments of type A, options declared by declare,
// run by run.
template <class A>
std::unique_ptr<BoundCommand> bind_command(CLI::App& app, void (*declare)(Options&, A&),
                                           typename Bound<A>::Run run) {
  auto bound = std::make_unique<Bound<A>>(run);
  Options options(app);
  declare(options, bound->arguments);
  return bound;
}

// A command that takes no arguments.
inline std::unique_ptr<BoundCommand> bind_command(CLI::App&, Bound<NoArguments>::Run run) {
  return std::make_unique<Bound<NoArguments>>(run);
}

// One row of the command table. A row without bind is a group ("audit"): its commands are
// the rows named after it ("audit list"), and it takes a subcommand.
struct CommandRow {
  std::string_view name;
  std::string_view about;
  BindCommand bind = nullptr;
};

// The command table in the order of the help text.
std::span<const CommandRow> command_table();

// The status of a command that ends with 0 on success.
[[nodiscard]] inline Result<int> exit_status(Result<void> result) {
  if (!result) return std::unexpected(std::move(result).error());
  return 0;
}

}  // namespace karvel::cli
