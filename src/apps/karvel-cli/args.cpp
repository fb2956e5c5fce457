/*
 * Builds karvel-cli's CLI11 tree from command_table and turns arguments into an Invocation. A row
 * without a bind function is a group, and a name with a blank puts a command inside a group. A
 * group row must come before its commands, since build_cli looks the parent up among the
 * subcommands already added. parse_command_line checks UTF-8, a bare root or group, and unknown
 * names before CLI11 runs. It then matches the chosen leaf back to its table row, whose index
 * selects the bound command.
 */
#include "apps/karvel-cli/args.hpp"

#include <CLI/CLI.hpp>

#include "base/utf8.hpp"
#include "base/value_text.hpp"

namespace karvel::cli {
namespace {

constexpr const char* k_program = "karvel-cli";
constexpr const char* k_socket = "--socket";

// A group's row ("audit") and a command's place in it ("audit list" is "list" in "audit").
bool is_group(const CommandRow& row) {
  return row.bind == nullptr;
}
// Splits at the first blank only: "audit list" gives {"audit", "list"}, and "approve" gives an
// empty group and "approve".
std::pair<std::string_view, std::string_view> split_name(std::string_view name) {
  const std::size_t blank = name.find(' ');
  if (blank == std::string_view::npos) return {{}, name};
  return {name.substr(0, blank), name.substr(blank + 1)};
}

// The innermost chosen subcommand.
const CLI::App* chosen(const CLI::App& app) {
  const CLI::App* at = &app;
  // Follows the first chosen subcommand at each level until one has none below it.
  for (auto subs = at->get_subcommands(); !subs.empty(); subs = at->get_subcommands()) {
    at = subs.front();
  }
  return at;
}

// Where the root's options end: the index of the command name (or args.size()).
std::size_t command_index(std::span<const std::string> args) {
  // Skips the root's --socket forms: ["--socket", "/s", "list"] gives 2, and ["--socket=/s",
  // "list"] gives 1.
  std::size_t i = 0;
  while (i < args.size()) {
    if (args[i] == k_socket) {
      i += 2;
    } else if (args[i].starts_with(std::string(k_socket) + "=")) {
      i += 1;
    } else {
      break;
    }
  }
  return i;
}

CLI::App* group_named(CLI::App& root, std::string_view name) {
  for (const CommandRow& row : command_table()) {
    // Only group rows count, so a leaf command's name gives nullptr.
    if (is_group(row) && row.name == name) return root.get_subcommand(std::string(name));
  }
  return nullptr;
}

// The command that was given no arguments at all, when it is the root or a group: its help
// then goes to standard error with the usage status.
const CLI::App* bare_group(CLI::App& root, std::span<const std::string> args) {
  if (args.empty()) return &root;
  const std::size_t i = command_index(args);
  // Exactly one word after the root options, and it must be a group: ["audit"] gives the audit
  // group, while ["audit", "list"] gives nullptr.
  if (i + 1 != args.size()) return nullptr;
  return group_named(root, args[i]);
}

// A command name that the root or a group does not know (CLI11 would only say that a
// subcommand is required).
[[nodiscard]] std::optional<std::string> unknown_command(CLI::App& root,
                                                         std::span<const std::string> args) {
  // Any word starting with "-" counts as known, so options are left for CLI11 to judge.
  auto known = [](const CLI::App& app, const std::string& word) {
    return word.starts_with("-") ||
           !app.get_subcommands([&](const CLI::App* sub) { return sub->get_name() == word; })
                .empty();
  };
  const std::size_t i = command_index(args);
  if (i >= args.size()) return std::nullopt;
  if (!known(root, args[i])) return args[i];
  const CLI::App* group = group_named(root, args[i]);
  // Only the word right after a group is checked: "audit frob" reports "frob".
  if (group && i + 1 < args.size() && !known(*group, args[i + 1])) return args[i + 1];
  return std::nullopt;
}

}  // namespace

std::unique_ptr<CLI::App> build_cli(Context& context,
                                    std::vector<std::unique_ptr<BoundCommand>>& bound) {
  auto app = std::make_unique<CLI::App>("karvel CLI client", k_program);
  Options(*app).option(k_socket, "SOCKET", context.socket, "Path to the karveld Unix socket");
  std::vector<CLI::App*> groups;
  for (const CommandRow& row : command_table()) {
    const auto [group, name] = split_name(row.name);
    CLI::App* parent = group.empty() ? app.get() : app->get_subcommand(std::string(group));
    CLI::App* sub = parent->add_subcommand(std::string(name), std::string(row.about));
    if (is_group(row)) {
      sub->require_subcommand(1);
      groups.push_back(sub);
      // A null entry keeps bound index-aligned with command_table; the lookup in
      // parse_command_line relies on bound[i] belonging to rows[i].
      bound.emplace_back();
    } else {
      bound.push_back(row.bind(*sub));
    }
  }
  for (CLI::App* group : groups) base::command_line::add_help_subcommand(*group);
  base::command_line::add_help_subcommand(*app);
  app->require_subcommand(1);
  return app;
}

base::command_line::Parsed<Invocation> parse_command_line(std::span<const std::string> args) {
  Invocation out;
  std::vector<std::unique_ptr<BoundCommand>> bound;
  const std::unique_ptr<CLI::App> app = build_cli(out.context, bound);
  for (const std::string& arg : args) {
    // Checked before any parsing, so invalid text becomes a usage error, not a CLI11 failure.
    if (!base::is_utf8(
            base::ByteView(reinterpret_cast<const std::uint8_t*>(arg.data()), arg.size()))) {
      return std::unexpected(base::command_line::usage_error(
          *app, "invalid UTF-8 was detected in one or more arguments"));
    }
  }
  if (const CLI::App* bare = bare_group(*app, args)) {
    std::string name =
        bare == app.get() ? k_program : std::string(k_program) + " " + bare->get_name();
    // Unlike help that was asked for, the help of a bare root or group goes out with the usage
    // status.
    return std::unexpected(base::command_line::Exit{
        base::command_line::k_usage_status,
        bare->get_formatter()->make_help(bare, name, CLI::AppFormatMode::Normal)});
  }
  if (auto word = unknown_command(*app, args)) {
    return std::unexpected(
        base::command_line::usage_error(*app, "unrecognized subcommand '" + *word + "'"));
  }
  // CLI11's parse expects the program name first, so it is prepended.
  std::vector<std::string> argv{k_program};
  argv.insert(argv.end(), args.begin(), args.end());
  if (auto exit = base::command_line::parse(*app, argv)) return std::unexpected(std::move(*exit));

  // The chosen command is the table's row whose parser was reached last.
  const CLI::App* leaf = chosen(*app);
  const auto rows = command_table();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto [group, name] = split_name(rows[i].name);
    const CLI::App* parent = leaf->get_parent();
    // Group rows have a null bound entry and never match. The parent check tells a top-level
    // "list" from "audit list".
    if (bound[i] && leaf->get_name() == name && parent &&
        (group.empty() ? parent == app.get() : parent->get_name() == group)) {
      out.command = std::string(rows[i].name);
      out.bound = std::move(bound[i]);
      return out;
    }
  }
  return std::unexpected(
      base::command_line::usage_error(*app, "a subcommand is required but one was not provided"));
}

Result<std::pair<std::string, std::string>> parse_context_pairs(std::string_view entry) {
  // Splits at the first "=": "a=b=c" gives key "a" and value "b=c", and "=x" gives an empty key.
  const std::size_t eq = entry.find('=');
  if (eq == std::string_view::npos) {
    return std::unexpected("context entry " + base::debug_quote(entry) + " must be KEY=VALUE");
  }
  return std::pair{std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1))};
}

}  // namespace karvel::cli
