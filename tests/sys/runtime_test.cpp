// The program runtime: executors, block_on, and what SIGINT/SIGTERM do to a server and to a
// one-shot program.

#include "sys/runtime.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "sys/process.hpp"

namespace karvel::sys {
namespace {

TEST(Runtime, BlockOnReturnsTheValueAndConnectionsSpreadOverThreads) {
  Runtime runtime(3);
  EXPECT_EQ(runtime.size(), 3u);
  std::set<asio::io_context*> picked;
  for (int i = 0; i < 3; ++i) picked.insert(&runtime.next());
  EXPECT_EQ(picked.size(), 3u);

  std::mutex lock;
  std::set<std::thread::id> threads;
  auto value = runtime.block_on([](Runtime* rt, std::mutex* lock,
                                   std::set<std::thread::id>* threads) -> asio::awaitable<int> {
    for (std::size_t i = 0; i < rt->size(); ++i) {
      asio::post(rt->next(), [lock, threads] {
        std::lock_guard guard(*lock);
        threads->insert(std::this_thread::get_id());
      });
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
    co_await timer.async_wait(asio::use_awaitable);
    co_return 42;
  }(&runtime, &lock, &threads));
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, 42);
  EXPECT_EQ(threads.size(), 3u);
  EXPECT_EQ(runtime.stop_signal(), 0);
}

TEST(Runtime, TerminationSignalStopsEveryExecutor) {
  Runtime runtime(2);
  // Work that would never end on the second executor.
  asio::steady_timer forever(runtime.next(), std::chrono::hours(1));
  forever.async_wait([](std::error_code) {});
  auto result = runtime.block_on([]() -> asio::awaitable<void> {
    ::kill(::getpid(), SIGTERM);
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await timer.async_wait(asio::use_awaitable);
  }());
  EXPECT_FALSE(result);
  EXPECT_EQ(runtime.stop_signal(), SIGTERM);
}

TEST(Runtime, ExceptionsReachTheCaller) {
  Runtime runtime(1);
  EXPECT_THROW(runtime.block_on([]() -> asio::awaitable<void> {
    throw std::runtime_error("boom");
    co_return;
  }()),
               std::runtime_error);
}

// How a forked one-shot program ended: signalled with sig while blocked, the status waitpid
// gave, and whether it ended before the test let its blocking call return.
struct Interrupted {
  int status = 0;
  bool ended_while_blocked = false;
};

// Forks a child that runs block(release_fd) as the blocking work of a one-shot runtime's
// task, then exits with status 3. Once the child is in the task, it is sent sig; the test
// waits up to 5 s for it to end, then closes release_fd's write end (which lets a read or a
// cat on it return) and reaps it.
Interrupted interrupt_one_shot(int sig, const std::function<void(int release_fd)>& block) {
  int ready[2];
  int release[2];
  if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    // The test's own start may have inherited the signal ignored; the program would not.
    ::signal(sig, SIG_DFL);
    Runtime runtime(1, StopSignals::default_action);
    runtime.block_on([](int ready_fd, int release_fd,
                        const std::function<void(int)>* body) -> asio::awaitable<void> {
      (void)!::write(ready_fd, "r", 1);
      (*body)(release_fd);
      co_return;
    }(ready[1], release[0], &block));
    ::_exit(3);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char byte = 0;
  EXPECT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  // Give the child time to enter the blocking call; the signal must end it there too.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ::kill(pid, sig);
  Interrupted result;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid, &result.status, WNOHANG) == pid) {
      result.ended_while_blocked = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::close(release[1]);
  if (!result.ended_while_blocked) {
    const auto late = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (::waitpid(pid, &result.status, WNOHANG) != pid) {
      if (std::chrono::steady_clock::now() > late) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &result.status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return result;
}

TEST(Runtime, OneShotProgramEndsAtOnceOnAnInterruptWhateverItIsBlockedIn) {
  // A read that retries on EINTR, as the programs' terminal and stdin reads do.
  const auto blocking_read = [](int fd) {
    char c;
    while (::read(fd, &c, 1) < 0 && errno == EINTR) {
    }
  };
  // A child process waited for (ssh, ssh-keygen); cat ends when the test lets go.
  const auto child_wait = [](int fd) {
    ::dup2(fd, STDIN_FILENO);
    SpawnOptions options({"cat"});
    options.out = Stdio::null;
    auto child = spawn(options);
    if (child) (void)child->wait();
  };
  const struct {
    const char* name;
    int signal;
    std::function<void(int)> block;
  } cases[] = {
      {"SIGINT in a read", SIGINT, blocking_read},
      {"SIGTERM in a read", SIGTERM, blocking_read},
      {"SIGINT in a child wait", SIGINT, child_wait},
      {"SIGTERM in a child wait", SIGTERM, child_wait},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Interrupted got = interrupt_one_shot(c.signal, c.block);
    EXPECT_TRUE(got.ended_while_blocked);
    EXPECT_TRUE(WIFSIGNALED(got.status) && WTERMSIG(got.status) == c.signal)
        << "status " << got.status;
  }
}

}  // namespace
}  // namespace karvel::sys
