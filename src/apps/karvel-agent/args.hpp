#pragma once
// karvel-agent's command line.

#include <filesystem>
#include <memory>

#include "base/command_line.hpp"

namespace CLI {
class App;
}

namespace karvel::agent {

struct Args {
  std::filesystem::path config;  // required; used as given
  bool check = false;
  bool print_client_config = false;
  bool operator==(const Args&) const = default;
};

// The command definition: -c/--config CONFIG (required), --check, --print-client-config.
std::unique_ptr<CLI::App> build_agent_command();

// Args, or how the process ends instead (help: status 0; usage error: status 2).
[[nodiscard]] base::command_line::Parsed<Args> parse_agent_args(int argc, const char* const* argv);

}  // namespace karvel::agent
