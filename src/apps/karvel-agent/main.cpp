// karvel-agent: one SSH agent socket served from native agents, command providers and
// phone-held keys, with a private management socket.

#include <cstdio>
#include <exception>
#include <iostream>

#include "apps/karvel-agent/args.hpp"
#include "apps/karvel-agent/startup.hpp"
#include "base/log.hpp"

int main(int argc, char** argv) try {
  karvel::base::log::init_from_env();
  auto parsed = karvel::agent::parse_agent_args(argc, argv);
  if (!parsed) return karvel::base::command_line::finish(parsed.error());
  auto done = karvel::agent::agent_main(*parsed, std::cout);
  std::cout.flush();
  if (!done) {
    std::fprintf(stderr, "Error: %s\n", done.error().c_str());
    return 1;
  }
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "Error: %s\n", e.what());
  return 1;
}
