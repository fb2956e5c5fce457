/*
 * Defines karvel-agent's CLI11 command and turns the process arguments into Args.
 * build_agent_command declares the options, and parse_agent_args runs the shared parser on them.
 * It then reads the results back from the same App by option name.
 */
#include "apps/karvel-agent/args.hpp"

#include <CLI/CLI.hpp>

namespace karvel::agent {

std::unique_ptr<CLI::App> build_agent_command() {
  auto app = std::make_unique<CLI::App>("Unified native and mobile SSH authentication manager",
                                        "karvel-agent");
  // The Throw policy makes a repeated --config a usage error instead of letting the last value
  // win.
  app->add_option("-c,--config")
      ->type_name("CONFIG")
      ->expected(1)
      ->required()
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  // disable_flag_override rejects a value attached to the flag, such as --check=false, so the flag
  // counts only by its presence.
  app->add_flag("--check")->disable_flag_override()->multi_option_policy(
      CLI::MultiOptionPolicy::Throw);
  app->add_flag("--print-client-config")
      ->disable_flag_override()
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  return app;
}

base::command_line::Parsed<Args> parse_agent_args(int argc, const char* const* argv) {
  auto app = build_agent_command();
  if (auto exit = base::command_line::parse(*app, argc, argv))
    return std::unexpected(std::move(*exit));
  Args args;
  // Once parse gave no exit, required() with expected(1) leaves exactly one result to take.
  args.config = app->get_option("--config")->results().front();
  args.check = app->get_option("--check")->count() > 0;
  args.print_client_config = app->get_option("--print-client-config")->count() > 0;
  return args;
}

}  // namespace karvel::agent
