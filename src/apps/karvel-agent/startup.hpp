#pragma once
// karvel-agent's start-up: configuration checks, the one-shot answers, the two private
// sockets and their accept loops.

#include <expected>
#include <iosfwd>
#include <string>

#include "apps/karvel-agent/args.hpp"

namespace karvel::agent {

// Start-up from the parsed command line to serving. A one-shot option prints to out and
// returns success; otherwise this serves until an accept fails. The failure's message is
// what "Error: " precedes.
[[nodiscard]] std::expected<void, std::string> agent_main(const Args& args, std::ostream& out);

}  // namespace karvel::agent
