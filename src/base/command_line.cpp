#include "base/command_line.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <iostream>
#include <sstream>
#include <utility>
#include <vector>

namespace karvel::base::command_line {
namespace {

constexpr std::string_view k_help_name = "help";
constexpr std::string_view k_help_topic = "SUBCOMMAND";

// The innermost selected subcommand and its full name ("prog sub").
std::pair<const CLI::App*, std::string> selected(const CLI::App& app) {
  const CLI::App* at = &app;
  std::string name = app.get_name();
  for (;;) {
    const auto subs = at->get_subcommands();
    if (subs.empty()) break;
    at = subs.front();
    name += " " + at->get_name();
  }
  return {at, name};
}

// The option called name ("--long" or "-s") of app or of any of its subcommands.
const CLI::Option* find_option(const CLI::App& app, const std::string& name) {
  std::vector<const CLI::App*> apps{&app};
  for (std::size_t i = 0; i < apps.size(); ++i) {
    if (const CLI::Option* option = apps[i]->get_option_no_throw(name)) return option;
    for (const CLI::App* sub : apps[i]->get_subcommands([](const CLI::App*) { return true; }))
      apps.push_back(sub);
  }
  return nullptr;
}

// The name part of "--name=value" or "-n=value"; empty for anything else.
std::string assigned_name(const std::string& arg) {
  if (arg.starts_with("--")) {
    const std::size_t eq = arg.find('=');
    return eq == std::string::npos || eq == 2 ? std::string() : arg.substr(0, eq);
  }
  if (arg.size() >= 3 && arg[0] == '-' && arg[1] != '-' && arg[2] == '=') return arg.substr(0, 2);
  return {};
}

// Writes "--name=value" and "-n=value" as two arguments. CLI11 would take "--name=" as
// "--name" followed by the next argument, and "-n=value" as "-n" with the value "=value";
// both mean the value after the equals sign, empty included. Arguments after "--" are left
// alone.
std::vector<std::string> split_assignments(const CLI::App& app, std::span<const std::string> args) {
  std::vector<std::string> out;
  bool options_end = false;
  for (const std::string& arg : args) {
    if (arg == "--") options_end = true;
    const std::string name = options_end ? std::string() : assigned_name(arg);
    const bool long_empty =
        name.size() > 2 && name.starts_with("--") && arg.size() == name.size() + 1;
    const bool short_option = name.size() == 2 && find_option(app, name);
    if (long_empty || short_option) {
      out.push_back(name);
      out.push_back(arg.substr(name.size() + 1));
      continue;
    }
    out.push_back(arg);
  }
  return out;
}

// The name of a flag that was given "--flag=value" or "-f=value": CLI11 would take the value
// as the flag's own (true, false, a count), but a flag takes none.
[[nodiscard]] std::optional<std::string> flag_given_a_value(const CLI::App& app,
                                                            std::span<const std::string> args) {
  for (const std::string& arg : args) {
    if (arg == "--") break;
    const std::string name = assigned_name(arg);
    if (name.empty()) continue;
    const CLI::Option* option = find_option(app, name);
    if (option && option->get_expected_max() == 0) return name;
  }
  return std::nullopt;
}

// The help text of "help [SUBCOMMAND...]" given to parent (named parent_name), or a usage
// error for an unknown name. Each name goes one level further down: "help audit list".
Exit answer_help_subcommand(const CLI::App& root, const CLI::App& parent, std::string parent_name,
                            const CLI::App& help) {
  const CLI::Option* topic = help.get_option_no_throw(std::string(k_help_topic));
  const CLI::App* at = &parent;
  std::string name = std::move(parent_name);
  if (topic) {
    for (const std::string& word : topic->results()) {
      const auto subs = at->get_subcommands([&](const CLI::App* sub) {
        return sub->get_name() == word && sub->get_name() != k_help_name;
      });
      if (subs.empty()) return usage_error(root, "unknown subcommand: " + word);
      at = subs.front();
      name += " " + word;
    }
  }
  // help() would follow the selected subcommand, which is "help" itself.
  return Exit{0, at->get_formatter()->make_help(at, name, CLI::AppFormatMode::Normal)};
}

// The innermost parsed "help" subcommand, with the command it belongs to and that command's
// full name.
struct HelpAt {
  const CLI::App* parent;
  std::string parent_name;
  const CLI::App* help;
};
[[nodiscard]] std::optional<HelpAt> parsed_help(const CLI::App& app) {
  const CLI::App* at = &app;
  std::string name = app.get_name();
  for (;;) {
    const auto help = at->get_subcommands(
        [](const CLI::App* sub) { return sub->get_name() == k_help_name && sub->parsed(); });
    if (!help.empty()) return HelpAt{at, name, help.front()};
    const auto subs = at->get_subcommands();
    if (subs.empty()) return std::nullopt;
    at = subs.front();
    name += " " + at->get_name();
  }
}

// The arguments that app (or the first of its parsed subcommands that has any) did not
// expect, in the order given.
std::vector<std::string> unexpected_arguments(const CLI::App& app) {
  std::vector<std::string> left = app.remaining(false);
  if (!left.empty()) return left;
  for (const CLI::App* sub : app.get_subcommands()) {
    left = unexpected_arguments(*sub);
    if (!left.empty()) return left;
  }
  return left;
}

// CLI11 words unexpected arguments last first; they are listed here in the order given.
std::string extras_message(const CLI::App& app, const CLI::ExtrasError& error) {
  const std::vector<std::string> left = unexpected_arguments(app);
  if (left.empty()) return error.what();
  std::string text = left.size() > 1 ? "The following arguments were not expected:"
                                     : "The following argument was not expected:";
  for (const std::string& arg : left) text += " " + arg;
  return text;
}

}  // namespace

void add_help_subcommand(CLI::App& app) {
  CLI::App* help = app.add_subcommand(std::string(k_help_name),
                                      "Print this message or the help of the given subcommand");
  help->add_option(std::string(k_help_topic), "The subcommand whose help to print")
      ->expected(0, -1)
      ->allow_extra_args(true);
}

std::optional<Exit> parse(CLI::App& app, std::span<const std::string> args) {
  const auto given = args.empty() ? args : args.subspan(1);
  if (auto flag = flag_given_a_value(app, given)) {
    return usage_error(app, *flag + ": a flag takes no value");
  }
  std::vector<std::string> rest = split_assignments(app, given);
  std::reverse(rest.begin(), rest.end());  // CLI11 takes the arguments last first
  try {
    app.parse(rest);
  } catch (const CLI::CallForHelp& e) {
    std::ostringstream out, err;
    app.exit(e, out, err);
    return Exit{0, out.str()};
  } catch (const CLI::CallForAllHelp& e) {
    std::ostringstream out, err;
    app.exit(e, out, err);
    return Exit{0, out.str()};
  } catch (const CLI::ExtrasError& e) {
    return usage_error(app, extras_message(app, e));
  } catch (const CLI::ParseError& e) {
    return usage_error(app, e.what());
  }
  if (auto help = parsed_help(app)) {
    return answer_help_subcommand(app, *help->parent, help->parent_name, *help->help);
  }
  return std::nullopt;
}

std::optional<Exit> parse(CLI::App& app, int argc, const char* const* argv) {
  std::vector<std::string> args(argv, argv + std::max(argc, 0));
  return parse(app, args);
}

Exit usage_error(const CLI::App& app, std::string_view message) {
  const auto [at, name] = selected(app);
  std::string text = "error: " + std::string(message) + "\n";
  text += CLI::Formatter().make_usage(at, name);
  text += "Run with --help for more information.\n";
  return Exit{k_usage_status, std::move(text)};
}

int finish(const Exit& exit) {
  std::ostream& out = exit.status == 0 ? std::cout : std::cerr;
  out << exit.text << std::flush;
  return exit.status;
}

}  // namespace karvel::base::command_line
