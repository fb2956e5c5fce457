#pragma once
// Child processes: started from an argv vector (never through a shell) in a process group of
// their own, with every descriptor above stderr closed and default signal handling.

#include <sys/resource.h>
#include <sys/types.h>

#include <asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "sys/unique_fd.hpp"

namespace karvel::sys {

// What a child's standard stream is connected to.
enum class Stdio {
  inherit,  // this process's stream
  null,     // /dev/null
  pipe,     // a pipe whose other end the Child holds
};

struct SpawnOptions {
  SpawnOptions() = default;
  explicit SpawnOptions(std::vector<std::string> args) : argv(std::move(args)) {}

  // argv[0] is the program: looked up in PATH when it holds no slash. Must not be empty.
  std::vector<std::string> argv;
  // "NAME=value" entries; nullopt passes this process's environment on.
  std::optional<std::vector<std::string>> environment;
  // The child's working directory; nullopt keeps this process's.
  std::optional<std::filesystem::path> working_directory;
  Stdio in = Stdio::inherit;
  Stdio out = Stdio::inherit;
  Stdio err = Stdio::inherit;
  // false keeps the child in this process group: an interactive child (ssh asking for a
  // password on the terminal) must stay in the terminal's foreground group, or its read is
  // stopped with SIGTTIN. Such a child is then killed alone, not with a group.
  bool new_process_group = true;
};

// How a child ended.
struct ExitStatus {
  int raw = 0;  // as waitpid gave it

  bool exited() const;
  // The exit code; meaningful when exited().
  int code() const;
  // The terminating signal, or 0 when the child exited.
  int signal() const;
  // Exited with code 0.
  bool success() const { return exited() && code() == 0; }
  // "exit status N" or "killed by signal N".
  std::string describe() const;
};

// A started child. Dropping a child that has not been reaped kills its process group
// (SIGKILL) and reaps it, so no child outlives its owner unwaited.
class Child {
 public:
  Child() = default;
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();

  pid_t pid() const { return m_pid; }
  // The parent's ends of the pipes asked for with Stdio::pipe (else empty). Take them with
  // std::move to hand them to asio.
  UniqueFd stdin_pipe;
  UniqueFd stdout_pipe;
  UniqueFd stderr_pipe;

  // Sends sig to the child's whole process group (the child alone when it shares ours).
  // Fails with the system error (ESRCH when the group is gone); does nothing once the child
  // is reaped.
  [[nodiscard]] std::expected<void, std::error_code> kill_group(int sig);
  // Whether the child has ended, asked without blocking and without reaping it (waitid
  // with WNOWAIT): an ended child stays a zombie until wait(), so its process group id stays
  // taken and kill_group still reaches what it left running. Fails with the system error.
  [[nodiscard]] std::expected<bool, std::error_code> has_exited();
  // Blocks until the child ends and reaps it. Fails with the system error of waitpid.
  [[nodiscard]] std::expected<ExitStatus, std::error_code> wait();
  // Waits for the child's end without blocking the thread (through a pidfd), then reaps
  // it. Cancelling the awaiting coroutine stops the wait and leaves the child unreaped.
  [[nodiscard]] asio::awaitable<std::expected<ExitStatus, std::error_code>> async_wait();

 private:
  friend std::expected<Child, std::error_code> spawn(const SpawnOptions& options);
  pid_t m_pid = -1;
  bool m_own_group = true;
  UniqueFd m_pidfd;
};

// Starts the program in options.argv (looked up in PATH as posix_spawnp does): a new process
// group, every descriptor above 2 closed, all signals at their default action and none
// blocked, and the soft descriptor limit of set_child_descriptor_limit. Fails with the system
// error (ENOENT when the program is not found, EINVAL for an empty argv).
[[nodiscard]] std::expected<Child, std::error_code> spawn(const SpawnOptions& options);

// Children started from now on get soft as their soft limit on open descriptors (never above
// the hard limit). raise_descriptor_limit() sets it to the limit the process started with,
// so that children do not inherit a server's raised one: programs that use select() or
// size tables by the limit misbehave with hundreds of thousands.
void set_child_descriptor_limit(rlim_t soft);

}  // namespace karvel::sys
