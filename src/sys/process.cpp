#include "sys/process.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string_view>

extern char** environ;

namespace karvel::sys {
namespace {

std::error_code errno_code(int err = errno) {
  return {err, std::system_category()};
}

std::vector<char*> c_strings(const std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (const auto& text : texts) out.push_back(const_cast<char*>(text.c_str()));
  out.push_back(nullptr);
  return out;
}

// The soft limit on open descriptors children start with, once set_child_descriptor_limit has
// been called; until then children keep this process's.
std::atomic<bool> g_child_limit_set{false};
std::atomic<rlim_t> g_child_limit{0};

// The files a program name without a slash may be, in the order of this process's PATH (an
// empty entry is the working directory), as posix_spawnp looks for it.
std::vector<std::string> path_candidates(const std::string& name) {
  const char* path = std::getenv("PATH");
  const std::string_view dirs = path ? path : "/bin:/usr/bin";
  std::vector<std::string> out;
  std::size_t begin = 0;
  for (;;) {
    const std::size_t end = std::min(dirs.find(':', begin), dirs.size());
    const std::string_view dir = dirs.substr(begin, end - begin);
    out.push_back(dir.empty() ? name : fmt::format("{}/{}", dir, name));
    if (end == dirs.size()) break;
    begin = end + 1;
  }
  return out;
}

// What the child does between fork and exec, all of it prepared before the fork: after a fork
// of a threaded process the child may only make async-signal-safe calls (no allocation).
struct ChildPlan {
  Stdio modes[3] = {Stdio::inherit, Stdio::inherit, Stdio::inherit};
  int pipe_ends[3] = {-1, -1, -1};  // the child's ends of the pipes asked for
  const char* working_directory = nullptr;
  bool new_process_group = true;
  std::optional<rlim_t> descriptor_limit;  // the soft limit to set, when one is
  std::vector<char*> files;                // what to execute, tried in order
  char* const* argv = nullptr;
  char* const* env = nullptr;
};

// In the forked child: tells the parent why the program could not be started, and ends.
[[noreturn]] void report_and_exit(int report_fd, int err) {
  // Four bytes always fit in a fresh pipe; should they not, the parent sees the child
  // started and its exit status 127 tells the rest.
  const ssize_t written = ::write(report_fd, &err, sizeof err);
  static_cast<void>(written);
  ::_exit(127);
}

// Runs in the forked child and never returns: execs the program, or writes the errno that
// stopped it to report_fd and exits with 127.
[[noreturn]] void run_child(const ChildPlan& plan, int report_fd) {
  // Ignored signals (SIGPIPE in every program here) stay ignored across exec unless reset;
  // handlers would be reset by exec anyway, but must not run here. The signals the C
  // library keeps to itself refuse, which changes nothing.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &default_action, nullptr);
  }
  if (plan.new_process_group && ::setpgid(0, 0) != 0) report_and_exit(report_fd, errno);
  for (int target = 0; target < 3; ++target) {
    int fd = plan.pipe_ends[target];
    if (plan.modes[target] == Stdio::inherit) continue;
    if (plan.modes[target] == Stdio::null) {
      fd = ::open("/dev/null", (target == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
      if (fd < 0) report_and_exit(report_fd, errno);
    }
    // dup2 clears close-on-exec on the copy the child keeps; a descriptor that already is
    // the target has its flag cleared by hand.
    if (fd == target ? ::fcntl(fd, F_SETFD, 0) != 0 : ::dup2(fd, target) < 0)
      report_and_exit(report_fd, errno);
  }
  // Every descriptor above stderr goes, but the report pipe, which closes at exec.
  if (report_fd > 3 && ::close_range(3, static_cast<unsigned>(report_fd - 1), 0) != 0)
    report_and_exit(report_fd, errno);
  if (::close_range(static_cast<unsigned>(report_fd) + 1, ~0U, 0) != 0)
    report_and_exit(report_fd, errno);
  if (plan.working_directory && ::chdir(plan.working_directory) != 0)
    report_and_exit(report_fd, errno);
  if (plan.descriptor_limit) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) report_and_exit(report_fd, errno);
    limit.rlim_cur = std::min(*plan.descriptor_limit, limit.rlim_max);
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) report_and_exit(report_fd, errno);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  // As posix_spawnp looks: a file that cannot be executed for want of permission is
  // reported only when no later one runs; a missing one is passed over; any other failure
  // ends the search.
  bool denied = false;
  int err = ENOENT;
  for (char* file : plan.files) {
    ::execve(file, plan.argv, plan.env);
    err = errno;
    if (err == EACCES) {
      denied = true;
    } else if (err != ENOENT && err != ENOTDIR && err != ESTALE && err != ENODEV &&
               err != ETIMEDOUT) {
      report_and_exit(report_fd, err);
    }
  }
  report_and_exit(report_fd, denied ? EACCES : err);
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

void set_child_descriptor_limit(rlim_t soft) {
  g_child_limit.store(soft);
  g_child_limit_set.store(true);
}

std::expected<Child, std::error_code> spawn(const SpawnOptions& options) {
  if (options.argv.empty() || options.argv.front().empty())
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  Child child;
  ChildPlan plan;
  UniqueFd child_ends[3];
  plan.modes[0] = options.in;
  plan.modes[1] = options.out;
  plan.modes[2] = options.err;
  UniqueFd* parent_ends[3] = {&child.stdin_pipe, &child.stdout_pipe, &child.stderr_pipe};
  for (int target = 0; target < 3; ++target) {
    if (plan.modes[target] != Stdio::pipe) continue;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno_code());
    // stdin: the child reads fds[0]; stdout and stderr: the child writes fds[1].
    const bool child_reads = target == 0;
    parent_ends[target]->reset(child_reads ? fds[1] : fds[0]);
    child_ends[target].reset(child_reads ? fds[0] : fds[1]);
    plan.pipe_ends[target] = child_ends[target].get();
  }
  if (options.working_directory) plan.working_directory = options.working_directory->c_str();
  plan.new_process_group = options.new_process_group;
  if (g_child_limit_set.load()) plan.descriptor_limit = g_child_limit.load();

  std::vector<std::string> files;
  if (options.argv.front().find('/') == std::string::npos)
    files = path_candidates(options.argv.front());
  else
    files.push_back(options.argv.front());
  plan.files = c_strings(files);
  plan.files.pop_back();  // the list is walked by its size, not to a terminating null
  auto argv = c_strings(options.argv);
  std::vector<char*> envp;
  if (options.environment) envp = c_strings(*options.environment);
  plan.argv = argv.data();
  plan.env = options.environment ? envp.data() : environ;

  // The child tells why it could not exec through a pipe that exec closes.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(errno_code());
  UniqueFd report_read(report[0]);
  UniqueFd report_write(report[1]);
  // Kept above the standard streams, which the child's own take the place of.
  if (report_write.get() < 3) {
    report_write.reset(::fcntl(report_write.get(), F_DUPFD_CLOEXEC, 3));
    if (!report_write) return std::unexpected(errno_code());
  }
  // No handler of this process may run in the child before it has reset them all.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = ::fork();
  if (pid == 0) run_child(plan, report_write.get());
  const int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return std::unexpected(errno_code(fork_errno));
  report_write.reset();
  child.m_pid = pid;
  child.m_own_group = options.new_process_group;

  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(report_read.get(), &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    // The child ended without running the program: reap it here.
    static_cast<void>(child.wait());
    return std::unexpected(errno_code(n == sizeof child_errno ? child_errno : EIO));
  }

  const long pidfd = ::syscall(SYS_pidfd_open, pid, 0);
  if (pidfd >= 0) {
    child.m_pidfd.reset(static_cast<int>(pidfd));
    ::fcntl(child.m_pidfd.get(), F_SETFD, FD_CLOEXEC);
  }
  return child;
}

}  // namespace karvel::sys
