#pragma once
// Child processes for tests, on the system layer's spawn: a program run to its end with its
// output captured, and a program kept running in the background for the length of a test.

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "sys/process.hpp"

extern char** environ;

namespace karvel::testing {

// How a program run to its end went: its exit code (-1 when it could not start or did not
// exit) and what it wrote to stdout and stderr.
struct Ran {
  int status = -1;
  std::string out, err;
};

// This process's environment with extra "NAME=value" entries in front of it.
inline std::vector<std::string> environment_with(const std::vector<std::string>& extra) {
  std::vector<std::string> env(extra);
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

// Runs argv (argv[0] looked up in PATH when it has no slash) with standard input from
// /dev/null and extra environment entries, until it ends.
inline Ran run_program(std::vector<std::string> argv, const std::vector<std::string>& env = {}) {
  sys::SpawnOptions options(std::move(argv));
  options.environment = environment_with(env);
  options.in = sys::Stdio::null;
  options.out = sys::Stdio::pipe;
  options.err = sys::Stdio::pipe;
  auto child = sys::spawn(options);
  Ran ran;
  if (!child) return ran;
  // Both pipes are read together, so a child that fills one of them never blocks.
  pollfd fds[2] = {{child->stdout_pipe.get(), POLLIN, 0}, {child->stderr_pipe.get(), POLLIN, 0}};
  std::string* into[2] = {&ran.out, &ran.err};
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[65536];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        into[i]->append(buf, std::size_t(n));
      } else {
        fds[i].fd = -1;
        --open;
      }
    }
  }
  auto status = child->wait();
  if (status && status->exited()) ran.status = status->code();
  return ran;
}

// A program running in the background, its standard output (and, with quiet, its standard
// error) on /dev/null. Destruction sends SIGTERM to its process group and waits for it.
class BackgroundProgram {
 public:
  explicit BackgroundProgram(std::vector<std::string> argv, bool quiet = true) {
    sys::SpawnOptions options(std::move(argv));
    options.in = sys::Stdio::null;
    options.out = sys::Stdio::null;
    options.err = quiet ? sys::Stdio::null : sys::Stdio::inherit;
    auto child = sys::spawn(options);
    if (!child) throw std::runtime_error("cannot start " + options.argv[0]);
    m_child = std::move(*child);
  }
  ~BackgroundProgram() {
    if (m_child.kill_group(SIGTERM)) (void)m_child.wait();
  }
  BackgroundProgram(const BackgroundProgram&) = delete;
  BackgroundProgram& operator=(const BackgroundProgram&) = delete;

  pid_t pid() const { return m_child.pid(); }

 private:
  sys::Child m_child;
};

}  // namespace karvel::testing
