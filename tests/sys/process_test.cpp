// Child processes.

#include "sys/process.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "support/run_async.hpp"

namespace karvel::sys {
namespace {

// Runs a shell snippet (the test's own text, never outside input) and returns its stdout.
std::string output_of(const std::string& script, ExitStatus* status = nullptr) {
  // /bin/sh gets the script as one argument, and only standard output is piped back.
  SpawnOptions options({"/bin/sh", "-c", script});
  options.out = Stdio::pipe;
  auto child = spawn(options);
  EXPECT_TRUE(child) << child.error().message();
  if (!child) return "";
  std::string out;
  char buffer[256];
  ssize_t n;
  // The loop reads to end of file (0) or error (-1) before waiting, so a child that fills the pipe
  // cannot block on a parent that is itself blocked in wait.
  while ((n = ::read(child->stdout_pipe.get(), buffer, sizeof buffer)) > 0)
    out.append(buffer, static_cast<std::size_t>(n));
  auto waited = child->wait();
  EXPECT_TRUE(waited);
  // The status is stored only when the wait succeeded.
  if (status && waited) *status = *waited;
  return out;
}

TEST(Spawn, ChildGetsItsOwnGroupNoExtraDescriptorsAndDefaultSignals) {
  // A descriptor this process leaves inheritable must not reach the child.
  const int leaked = ::dup2(STDERR_FILENO, 57);
  ASSERT_EQ(leaked, 57);
  // $$ is the shell's pid, so this lists the shell's descriptors, not those of ls.
  const std::string fds = output_of("ls /proc/$$/fd | tr '\\n' ' '");
  ::close(leaked);
  EXPECT_EQ(fds, "0 1 2 ");

  // Process group: the child leads its own.
  const std::string ids = output_of("echo $$ $(cut -d' ' -f5 /proc/$$/stat)");
  const auto space = ids.find(' ');
  EXPECT_EQ(ids.substr(0, space) + "\n", ids.substr(space + 1));

  // SIGPIPE is ignored here, but not in the child (bit 13 of SigIgn).
  ::signal(SIGPIPE, SIG_IGN);
  // SigIgn is a hexadecimal mask in which signal n is bit n - 1.
  const std::string ignored = output_of("grep SigIgn /proc/$$/status | cut -f2");
  EXPECT_EQ(std::stoull(ignored, nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u) << ignored;
}

TEST(Spawn, AnInteractiveChildStaysInOurGroupAndIsKilledAlone) {
  // The shell prints its group and then execs sleep, so the pid that later gets killed is the
  // sleep itself.
  SpawnOptions options({"/bin/sh", "-c", "cut -d' ' -f5 /proc/$$/stat; exec sleep 60"});
  options.out = Stdio::pipe;
  options.new_process_group = false;
  auto child = spawn(options);
  ASSERT_TRUE(child) << child.error().message();
  char buffer[64];
  // The short line is expected to arrive whole in this first read.
  const ssize_t n = ::read(child->stdout_pipe.get(), buffer, sizeof buffer);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)), std::to_string(::getpgrp()) + "\n");
  // Killing it must not reach this process's group (we would die with it).
  ASSERT_TRUE(child->kill_group(SIGKILL));
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal(), SIGKILL);
}

TEST(Spawn, ArgvEnvironmentExitStatusAndMissingPrograms) {
  // An argument is one argv entry, never shell text.
  SpawnOptions printf_options({"printf", "%s|", "a b", "$(id)"});
  printf_options.out = Stdio::pipe;
  auto echo = spawn(printf_options);
  ASSERT_TRUE(echo);
  char buffer[64] = {};
  ASSERT_GT(::read(echo->stdout_pipe.get(), buffer, sizeof buffer - 1), 0);
  EXPECT_STREQ(buffer, "a b|$(id)|");
  EXPECT_TRUE(echo->wait()->success());

  SpawnOptions env_options({"/usr/bin/env"});
  // The given environment replaces the whole environment, so env prints this one entry.
  env_options.environment = std::vector<std::string>{"ONLY=1"};
  env_options.out = Stdio::pipe;
  auto env = spawn(env_options);
  ASSERT_TRUE(env);
  char env_out[64] = {};
  ASSERT_GT(::read(env->stdout_pipe.get(), env_out, sizeof env_out - 1), 0);
  EXPECT_STREQ(env_out, "ONLY=1\n");
  EXPECT_TRUE(env->wait()->success());

  ExitStatus status;
  output_of("exit 3", &status);
  EXPECT_EQ(status.describe(), "exit status 3");

  // A program that is not on PATH makes spawn itself fail with ENOENT.
  auto missing = spawn(SpawnOptions({"karvel-no-such-program"}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::error_code(ENOENT, std::system_category()));
  // An empty argv is refused with invalid_argument.
  EXPECT_EQ(spawn(SpawnOptions()).error(), std::make_error_code(std::errc::invalid_argument));
}

TEST(Spawn, KillGroupReachesGrandchildrenAndAsyncWaitReaps) {
  // The shell starts a grandchild in the same group; killing the group ends both.
  SpawnOptions options({"/bin/sh", "-c", "sleep 100 & echo $!; wait"});
  options.out = Stdio::pipe;
  auto child = spawn(options);
  ASSERT_TRUE(child);
  char buffer[32] = {};
  ASSERT_GT(::read(child->stdout_pipe.get(), buffer, sizeof buffer - 1), 0);
  const pid_t grandchild = std::stoi(buffer);
  ASSERT_TRUE(child->kill_group(SIGTERM));
  // async_wait runs to completion on a fresh io_context. The shell ends by SIGTERM, which is
  // signal 15.
  auto status = testing::run_async([&] { return child->async_wait(); });
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal(), SIGTERM);
  EXPECT_EQ(status->describe(), "killed by signal 15");
  // The grandchild got the signal too: it is gone, or a zombie its new parent has not
  // reaped yet.
  bool grandchild_ended = false;
  // The loop polls up to 500 times 10 ms, about 5 s. A missing /proc entry leaves state empty.
  for (int i = 0; i < 500 && !grandchild_ended; ++i) {
    std::string pid, name, state;
    std::ifstream("/proc/" + std::to_string(grandchild) + "/stat") >> pid >> name >> state;
    grandchild_ended = state.empty() || state == "Z";
    if (!grandchild_ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(grandchild_ended);
  EXPECT_EQ(child->pid(), -1);  // reaped
}

TEST(Spawn, HasExitedLeavesTheChildUnreapedSoItsGroupCanStillBeKilled) {
  // The shell exits at once and leaves a sleeper behind in its group.
  SpawnOptions options({"/bin/sh", "-c", "sleep 100 & echo $!"});
  options.out = Stdio::pipe;
  auto child = spawn(options);
  ASSERT_TRUE(child);
  char buffer[32] = {};
  ASSERT_GT(::read(child->stdout_pipe.get(), buffer, sizeof buffer - 1), 0);
  const pid_t sleeper = std::stoi(buffer);
  bool exited = false;
  // has_exited only polls. The loop tries up to 1000 times 10 ms, about 10 s.
  for (int i = 0; i < 1000 && !exited; ++i) {
    auto polled = child->has_exited();
    ASSERT_TRUE(polled);
    exited = *polled;
    if (!exited) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(exited);
  // The unreaped child keeps its pid, so kill_group still has the group id to send to.
  EXPECT_GT(child->pid(), 0);  // asked, not reaped
  EXPECT_TRUE(*child->has_exited());
  ASSERT_TRUE(child->kill_group(SIGKILL));
  auto status = child->wait();
  ASSERT_TRUE(status);
  // The shell had already exited with status 0, so the SIGKILL reached only the sleeper.
  EXPECT_TRUE(status->success());
  bool sleeper_ended = false;
  for (int i = 0; i < 500 && !sleeper_ended; ++i) {
    std::string pid, name, state;
    std::ifstream("/proc/" + std::to_string(sleeper) + "/stat") >> pid >> name >> state;
    sleeper_ended = state.empty() || state == "Z";
    if (!sleeper_ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(sleeper_ended);
  // After wait has reaped the child, has_exited gives no value.
  EXPECT_FALSE(child->has_exited());  // reaped: nothing left to ask about
}

TEST(Spawn, AProgramThatCannotStartIsItsErrorAndLeavesNoChild) {
  char dir_template[] = "/tmp/karvel-spawn-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string plain = dir + "/not-executable";
  // The file starts with a shebang but has no execute bit, so exec fails with EACCES.
  std::ofstream(plain) << "#!/bin/sh\n";

  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::optional<std::string> working_directory;
    int error;
  };
  const Case cases[] = {
      {"not executable", {plain}, std::nullopt, EACCES},
      {"missing path", {dir + "/missing"}, std::nullopt, ENOENT},
      {"missing working directory", {"/bin/true"}, dir + "/gone", ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SpawnOptions options(c.argv);
    options.working_directory = c.working_directory;
    auto child = spawn(options);
    ASSERT_FALSE(child);
    // The error is the one the child hit before exec (exec or chdir), carried back to spawn.
    EXPECT_EQ(child.error(), std::error_code(c.error, std::system_category()));
    // The child that could not exec has been reaped.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  }
  ::unlink(plain.c_str());
  ::rmdir(dir.c_str());
}

TEST(Spawn, ChildrenStartWithTheDescriptorLimitSetForThem) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  ASSERT_GE(own.rlim_max, 100u);
  // The soft limit of 100 applies to children only. ASSERT_GE makes sure 100 fits under the hard
  // limit, and ulimit prints "unlimited" for RLIM_INFINITY.
  set_child_descriptor_limit(100);
  EXPECT_EQ(output_of("ulimit -Sn; ulimit -Hn"), own.rlim_max == RLIM_INFINITY
                                                     ? "100\nunlimited\n"
                                                     : fmt::format("100\n{}\n", own.rlim_max));
  // Setting the old soft limit back keeps the children of later tests at the usual limit.
  set_child_descriptor_limit(own.rlim_cur);
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, own.rlim_cur);  // this process keeps its own
}

}  // namespace
}  // namespace karvel::sys
