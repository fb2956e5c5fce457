#include "sys/process.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>

extern char** environ;

namespace karvel::sys {
namespace {

std::error_code errno_code(int err = errno) {
  return {err, std::system_category()};
}

// posix_spawn's attribute and file-action objects, destroyed on every path.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

std::vector<char*> c_strings(const std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (const auto& text : texts) out.push_back(const_cast<char*>(text.c_str()));
  out.push_back(nullptr);
  return out;
}

// Connects child descriptor target as asked; a pipe's parent end goes to parent_end.
int add_stdio(posix_spawn_file_actions_t& actions, Stdio how, int target, UniqueFd& parent_end,
              UniqueFd& child_end) {
  if (how == Stdio::inherit) return 0;
  if (how == Stdio::null) {
    return posix_spawn_file_actions_addopen(&actions, target, "/dev/null",
                                            target == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  // stdin: the child reads fds[0]; stdout and stderr: the child writes fds[1].
  const bool child_reads = target == 0;
  parent_end.reset(child_reads ? fds[1] : fds[0]);
  child_end.reset(child_reads ? fds[0] : fds[1]);
  // dup2 clears close-on-exec on the copy the child keeps.
  return posix_spawn_file_actions_adddup2(&actions, child_end.get(), target);
}

[[nodiscard]] std::expected<ExitStatus, std::error_code> reap(pid_t& pid, int options) {
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, options);
    if (r == pid) break;
    if (r == 0)
      return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
    if (errno != EINTR) return std::unexpected(errno_code());
  }
  pid = -1;
  return ExitStatus{status};
}

}  // namespace

bool ExitStatus::exited() const {
  return WIFEXITED(raw);
}
int ExitStatus::code() const {
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}
int ExitStatus::signal() const {
  return WIFSIGNALED(raw) ? WTERMSIG(raw) : 0;
}
std::string ExitStatus::describe() const {
  if (exited()) return fmt::format("exit status {}", code());
  return fmt::format("killed by signal {}", signal());
}

Child::Child(Child&& other) noexcept
    : stdin_pipe(std::move(other.stdin_pipe)),
      stdout_pipe(std::move(other.stdout_pipe)),
      stderr_pipe(std::move(other.stderr_pipe)),
      m_pid(std::exchange(other.m_pid, -1)),
      m_own_group(other.m_own_group),
      m_pidfd(std::move(other.m_pidfd)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    this->~Child();
    new (this) Child(std::move(other));
  }
  return *this;
}

Child::~Child() {
  if (m_pid > 0) {
    // A destructor has no one to tell: the kill and the reaping are best effort.
    static_cast<void>(kill_group(SIGKILL));
    static_cast<void>(wait());
  }
}

std::expected<void, std::error_code> Child::kill_group(int sig) {
  if (m_pid <= 0) return {};
  if (::kill(m_own_group ? -m_pid : m_pid, sig) != 0) return std::unexpected(errno_code());
  return {};
}

std::expected<bool, std::error_code> Child::has_exited() {
  if (m_pid <= 0) return std::unexpected(std::make_error_code(std::errc::no_child_process));
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0)
      return info.si_pid == m_pid;
    if (errno != EINTR) return std::unexpected(errno_code());
  }
}

std::expected<ExitStatus, std::error_code> Child::wait() {
  if (m_pid <= 0) return std::unexpected(std::make_error_code(std::errc::no_child_process));
  auto status = reap(m_pid, 0);
  if (status) m_pidfd.reset();
  return status;
}

asio::awaitable<std::expected<ExitStatus, std::error_code>> Child::async_wait() {
  if (m_pid <= 0) co_return std::unexpected(std::make_error_code(std::errc::no_child_process));
  if (m_pidfd) {
    auto executor = co_await asio::this_coro::executor;
    const int copy = ::fcntl(m_pidfd.get(), F_DUPFD_CLOEXEC, 0);
    if (copy < 0) co_return std::unexpected(errno_code());
    asio::posix::stream_descriptor watch(executor, copy);
    // A pidfd becomes readable when the process ends.
    auto [ec] = co_await watch.async_wait(asio::posix::stream_descriptor::wait_read,
                                          asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(ec);
  }
  co_return wait();
}

std::expected<Child, std::error_code> spawn(const SpawnOptions& options) {
  if (options.argv.empty() || options.argv.front().empty())
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  SpawnSetup setup;
  Child child;
  UniqueFd child_ends[3];
  const Stdio modes[3] = {options.in, options.out, options.err};
  UniqueFd* parent_ends[3] = {&child.stdin_pipe, &child.stdout_pipe, &child.stderr_pipe};
  for (int target = 0; target < 3; ++target) {
    if (int rc = add_stdio(setup.actions, modes[target], target, *parent_ends[target],
                           child_ends[target]);
        rc != 0) {
      return std::unexpected(errno_code(rc));
    }
  }
  if (int rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3); rc != 0)
    return std::unexpected(errno_code(rc));
  if (options.working_directory) {
    if (int rc = posix_spawn_file_actions_addchdir_np(&setup.actions,
                                                      options.working_directory->c_str());
        rc != 0) {
      return std::unexpected(errno_code(rc));
    }
  }

  // Ignored signals (SIGPIPE in every program here) stay ignored across exec unless reset.
  sigset_t defaults;
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  posix_spawnattr_setsigmask(&setup.attr, &empty);
  posix_spawnattr_setpgroup(&setup.attr, 0);
  posix_spawnattr_setflags(
      &setup.attr, static_cast<short>((options.new_process_group ? POSIX_SPAWN_SETPGROUP : 0) |
                                      POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));

  auto argv = c_strings(options.argv);
  std::vector<char*> envp;
  if (options.environment) envp = c_strings(*options.environment);
  char* const* env = options.environment ? envp.data() : environ;

  pid_t pid = -1;
  const bool search = options.argv.front().find('/') == std::string::npos;
  const int rc = search
                     ? ::posix_spawnp(&pid, argv[0], &setup.actions, &setup.attr, argv.data(), env)
                     : ::posix_spawn(&pid, argv[0], &setup.actions, &setup.attr, argv.data(), env);
  if (rc != 0) return std::unexpected(errno_code(rc));
  child.m_pid = pid;
  child.m_own_group = options.new_process_group;
  const long pidfd = ::syscall(SYS_pidfd_open, pid, 0);
  if (pidfd >= 0) {
    child.m_pidfd.reset(static_cast<int>(pidfd));
    ::fcntl(child.m_pidfd.get(), F_SETFD, FD_CLOEXEC);
  }
  return child;
}

}  // namespace karvel::sys
