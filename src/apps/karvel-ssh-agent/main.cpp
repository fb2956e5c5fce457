// karvel-ssh-agent: an SSH agent that signs only after the approval daemon has approved.

#include <signal.h>

#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "apps/karvel-ssh-agent/args.hpp"
#include "apps/karvel-ssh-agent/bootstrap.hpp"
#include "apps/karvel-ssh-agent/startup.hpp"
#include "base/log.hpp"

namespace {

// Ignores SIGPIPE so that a write to a closed pipe or socket fails with an error instead of
// killing the process, then dispatches to either bootstrap rendering or the proxy.
int run(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  karvel::base::log::init_from_env();
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  auto parsed = karvel::ssh_agent::parse_proxy_command_line(args);
  if (!parsed) return karvel::base::command_line::finish(parsed.error());
  if (parsed->command) {
    // BootstrapRemote is the only alternative of ProxyCommand, so std::get cannot fail here.
    const auto& boot = std::get<karvel::ssh_agent::BootstrapRemote>(*parsed->command);
    karvel::ssh_agent::run_bootstrap_remote(boot.args, std::cout);
    std::cout.flush();
    return 0;
  }
  return karvel::ssh_agent::run_proxy(parsed->run);
}

}  // namespace

// Any exception that escapes run is reported on stderr with the program name and ends the process
// with status 1.
int main(int argc, char** argv) try { return run(argc, argv); } catch (const std::exception& e) {
  std::fprintf(stderr, "karvel-ssh-agent: %s\n", e.what());
  return 1;
}
