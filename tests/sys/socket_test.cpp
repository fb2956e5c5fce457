// Unix socket addresses, the connect (including a listener that does not accept), peer
// credentials and the private listener.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <fstream>
#include <string>
#include <vector>

#include "support/run_async.hpp"
#include "support/standin.hpp"
#include "sys/accept_loop.hpp"
#include "sys/connect.hpp"
#include "sys/listener.hpp"
#include "sys/peer.hpp"
#include "sys/send.hpp"
#include "sys/unix_address.hpp"

namespace karvel::sys {
namespace {

using testing::TempDir;

// Wraps an errno value in the system category so it compares equal to the std::error_code values
// the functions under test return, for example sys_error(ENOENT) for a missing socket file.
std::error_code sys_error(int err) {
  return {err, std::system_category()};
}

// A plain listening socket at path with the given backlog that nobody accepts from.
UniqueFd raw_listener(const std::string& path, int backlog) {
  auto address = make_unix_address(path);
  EXPECT_TRUE(address);
  UniqueFd fd{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  EXPECT_EQ(::bind(fd.get(), address->data(), address->length), 0);
  // A small backlog makes the listener's queue fill after only a few connects, so fill_backlog
  // reaches EAGAIN quickly. Nothing ever accepts unless a test does so itself.
  EXPECT_EQ(::listen(fd.get(), backlog), 0);
  return fd;
}

// Connects non-blocking clients until the listener's backlog refuses one with EAGAIN.
std::vector<UniqueFd> fill_backlog(const std::string& path) {
  auto address = make_unix_address(path);
  std::vector<UniqueFd> queued;
  // The cap of 64 attempts keeps the loop bounded if the queue never fills, and reaching it
  // records a failure instead of looping forever.
  for (int i = 0; i < 64; ++i) {
    // SOCK_NONBLOCK makes a connect to a full Unix listener fail at once with EAGAIN instead of
    // blocking the test thread.
    UniqueFd fd{::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
    if (::connect(fd.get(), address->data(), address->length) != 0) {
      EXPECT_EQ(errno, EAGAIN);
      // The caller must keep the returned sockets alive, because closing them would free their
      // queue slots and give the listener room again.
      return queued;
    }
    queued.push_back(std::move(fd));
  }
  ADD_FAILURE() << "the backlog never filled";
  return queued;
}

TEST(UnixAddress, PathsAndAbstractNamesUpToTheirLimits) {
  struct Case {
    const char* name;
    std::string path;
    std::error_code error;
    socklen_t length;  // when built
  };
  // base is the offset of sun_path inside sockaddr_un, and each expected length is base plus the
  // name's bytes. "/tmp/s" is 6 bytes but expects base+7, so a filesystem path counts its
  // terminating NUL. The 107-byte abstract name (NUL plus 107 'a', 108 bytes) expects base+108
  // with no terminator added. A 108-byte path would need 109 bytes with its NUL, and it is
  // refused.
  const socklen_t base = offsetof(sockaddr_un, sun_path);
  const Case cases[] = {
      {"short path", "/tmp/s", {}, static_cast<socklen_t>(base + 7)},
      {"107-byte path", "/" + std::string(106, 'a'), {}, static_cast<socklen_t>(base + 108)},
      {"108-byte path", "/" + std::string(107, 'a'), sys_error(ENAMETOOLONG), 0},
      {"107-byte abstract name",
       std::string(1, '\0') + std::string(107, 'a'),
       {},
       static_cast<socklen_t>(base + 108)},
      {"108-byte abstract name", std::string(1, '\0') + std::string(108, 'a'),
       sys_error(ENAMETOOLONG), 0},
      {"empty", "", sys_error(ENOENT), 0},
      {"NUL inside a path", std::string("/tmp/a\0b", 8), sys_error(EINVAL), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto address = make_unix_address(c.path);
    // Error cases expect no address at all, and exactly that error code.
    if (c.error) {
      ASSERT_FALSE(address);
      EXPECT_EQ(address.error(), c.error);
      continue;
    }
    ASSERT_TRUE(address);
    EXPECT_EQ(address->length, c.length);
    // abstract() must be true exactly when the name begins with NUL.
    EXPECT_EQ(address->abstract(), c.path.front() == '\0');
    // The first path.size() bytes of sun_path are compared, so an abstract name's leading NUL and
    // the bytes after it are checked too.
    EXPECT_EQ(std::string(address->addr.sun_path, c.path.size()), c.path);
  }
}

TEST(Connect, WaitsForAListenerWhoseBacklogIsFullAndNeverGivesAnUnconnectedSocket) {
  TempDir dir;
  const std::string path = (dir.path() / "busy.sock").string();
  auto listener = raw_listener(path, 0);
  auto queued = fill_backlog(path);

  // With the backlog full, connect_unix must wait until room appears. It must neither fail nor
  // return a socket that is not yet connected.
  auto result = testing::run_async([&]() -> asio::awaitable<std::string> {
    auto executor = co_await asio::this_coro::executor;
    // Room appears only after a while: the listener takes one queued client.
    asio::steady_timer later(executor, std::chrono::milliseconds(150));
    bool accepted = false;
    // This handler runs on the coroutine's executor 150 ms in. It accepts and closes one queued
    // client, which frees one queue slot.
    later.async_wait([&](std::error_code) {
      ::close(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      accepted = true;
    });
    // connect_unix consumes its path argument, so a copy is moved in.
    std::string target = path;
    auto socket = co_await connect_unix(std::move(target));
    if (!socket) co_return "failed: " + socket.error().message();
    // A connect that finished before the accept would have finished while the queue had no room,
    // which this test counts as failure.
    if (!accepted) co_return "connected before there was room";
    // A connected socket: its peer is the listener's side, and writing works.
    co_await asio::async_write(*socket, asio::buffer("x", 1), asio::use_awaitable);
    co_return "connected";
  });
  EXPECT_EQ(result, "connected");
}

TEST(Connect, CancellingTheWaitForABusyListenerEndsIt) {
  using namespace asio::experimental::awaitable_operators;
  TempDir dir;
  const std::string path = (dir.path() / "busy.sock").string();
  auto listener = raw_listener(path, 0);
  auto queued = fill_backlog(path);
  auto winner = testing::run_async([&]() -> asio::awaitable<std::size_t> {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(200));
    std::string target = path;
    // operator|| runs both operations and cancels the loser. No one accepts, so only the timer can
    // finish, and its win must end the pending connect.
    auto raced =
        co_await (connect_unix(std::move(target)) || timer.async_wait(asio::use_awaitable));
    // raced is a variant over the two results; index 1 is the timer's branch, index 0 would mean
    // the connect finished first.
    co_return raced.index();
  });
  EXPECT_EQ(winner, 1u);
}

TEST(Connect, ACoroutineAskedToStopDoesNotConnect) {
  TempDir dir;
  const std::string path = (dir.path() / "idle.sock").string();
  auto listener = raw_listener(path, 8);
  asio::io_context io;
  auto result = testing::run_stopped(io, [&] {
    std::string target = path;
    return connect_unix(std::move(target));
  });
  // The outer value shows the stopped operation still produced an outcome; the inner one shows
  // that outcome is an error, not a socket.
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error(), asio::error::operation_aborted);
  // Nothing reached the listener.
  ASSERT_EQ(::fcntl(listener.get(), F_SETFL, O_NONBLOCK), 0);
  EXPECT_EQ(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC), -1);
  EXPECT_EQ(errno, EAGAIN);
}

TEST(Connect, GivesUpOnABusyListenerAtItsDeadline) {
  TempDir dir;
  const std::string path = (dir.path() / "busy.sock").string();
  auto listener = raw_listener(path, 0);
  auto queued = fill_backlog(path);
  const auto start = std::chrono::steady_clock::now();
  auto result = testing::run_async([&]() -> asio::awaitable<std::error_code> {
    std::string target = path;
    // The async form takes an absolute time point as its deadline, and the blocking form below
    // takes a duration.
    ConnectDeadline deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    auto socket = co_await connect_unix(std::move(target), deadline);
    co_return socket ? std::error_code{} : socket.error();
  });
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(result, sys_error(EAGAIN));
  // The lower bound proves it waited instead of failing at once; the 3 s upper bound is slack for
  // a loaded machine.
  EXPECT_GE(waited, std::chrono::milliseconds(200));
  EXPECT_LT(waited, std::chrono::seconds(3));

  const auto blocking_start = std::chrono::steady_clock::now();
  auto blocking = connect_unix_blocking(path, std::chrono::milliseconds(200));
  waited = std::chrono::steady_clock::now() - blocking_start;
  ASSERT_FALSE(blocking);
  EXPECT_EQ(blocking.error(), sys_error(EAGAIN));
  EXPECT_GE(waited, std::chrono::milliseconds(150));  // the kernel counts in jiffies
  EXPECT_LT(waited, std::chrono::seconds(3));

  // Once connected, the send timeout is gone again.
  ::close(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  // One queued client was just accepted, so there is room and this connect succeeds.
  auto connected = connect_unix_blocking(path, std::chrono::milliseconds(200));
  ASSERT_TRUE(connected);
  // The timeout is preset to nonzero values so that a getsockopt leaving it untouched cannot pass
  // as zero.
  timeval timeout{1, 1};
  socklen_t length = sizeof timeout;
  ASSERT_EQ(::getsockopt(connected->get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, &length), 0);
  // Zero in both fields means no send timeout. The timeout that bounded the blocking connect's
  // wait was cleared before the socket was returned.
  EXPECT_EQ(timeout.tv_sec, 0);
  EXPECT_EQ(timeout.tv_usec, 0);
}

TEST(Connect, RefusedAndMissingSocketsFail) {
  TempDir dir;
  const std::string stale = (dir.path() / "stale.sock").string();
  { raw_listener(stale, 1); }  // bound, then closed: the file stays, nobody listens
  struct Case {
    const char* name;
    std::string path;
    std::error_code error;
  };
  // A bound socket file with no listener behind it and a regular file both give ECONNREFUSED. A
  // missing path gives ENOENT, and a name longer than sun_path gives the same ENAMETOOLONG as
  // address building.
  const Case cases[] = {
      {"no listener", stale, sys_error(ECONNREFUSED)},
      {"missing", (dir.path() / "none.sock").string(), sys_error(ENOENT)},
      {"regular file", "/etc/hostname", sys_error(ECONNREFUSED)},
      {"too long", "/" + std::string(200, 'a'), sys_error(ENAMETOOLONG)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = testing::run_async([&]() -> asio::awaitable<std::error_code> {
      std::string target = c.path;
      auto socket = co_await connect_unix(std::move(target));
      co_return socket ? std::error_code{} : socket.error();
    });
    EXPECT_EQ(result, c.error);
    // For each case, the blocking form must report the same error as the async form.
    auto blocking = connect_unix_blocking(c.path);
    ASSERT_FALSE(blocking);
    EXPECT_EQ(blocking.error(), c.error);
  }
}

TEST(Connect, AbstractNamesAndPeerCredentials) {
  // An abstract name starts with NUL and has no file on disk. The pid in it keeps concurrent test
  // runs from binding the same name.
  const std::string name = std::string(1, '\0') + "karvel-sys-test-" + std::to_string(::getpid());
  auto listener = raw_listener(name, 4);
  auto client = connect_unix_blocking(name);
  ASSERT_TRUE(client) << client.error().message();
  UniqueFd server{::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC)};
  ASSERT_TRUE(server);
  // Both ends live in this process, so the peer's pid, uid and gid must be this process's own.
  auto creds = peer_credentials(server.get());
  ASSERT_TRUE(creds);
  EXPECT_EQ(creds->pid, ::getpid());
  EXPECT_EQ(creds->uid, ::getuid());
  EXPECT_EQ(creds->gid, ::getgid());
  EXPECT_EQ(::fcntl(client->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

  UniqueFd not_socket{::open("/dev/null", O_RDONLY | O_CLOEXEC)};
  // On a descriptor that is not a socket, peer_credentials fails with ENOTSOCK.
  EXPECT_EQ(peer_credentials(not_socket.get()).error(), sys_error(ENOTSOCK));
}

// lstat describes the path itself, not a symlink's target. On failure it records an error and
// still returns a zeroed stat.
struct stat lstat_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

TEST(PrivateListener, BindsAPrivateSocketAndReplacesOnlyAStaleOne) {
  TempDir dir;
  const std::string path = (dir.path() / "agent.sock").string();
  {
    // first lives only in this block. Leaving the block closes its descriptor but leaves the
    // socket file behind, now stale.
    auto first = listen_private(path);
    ASSERT_TRUE(first) << first.error().message();
    // The mask 07777 keeps the setuid, setgid and sticky bits, so only plain 0600 passes.
    EXPECT_EQ(lstat_of(path).st_mode & 07777, 0600u);
    EXPECT_EQ(::fcntl(first->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    EXPECT_NE(::fcntl(first->get(), F_GETFL) & O_NONBLOCK, 0);

    // A live listener is refused and keeps its socket.
    auto second = listen_private(path);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "refusing to replace active or non-socket path " + path);
    // The original listener still answers, so the refused call neither removed nor rebound its
    // file.
    EXPECT_TRUE(connect_unix_blocking(path));
  }
  // Its owner is gone: the stale socket is replaced.
  auto again = listen_private(path);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(connect_unix_blocking(path));
}

// Runs once per accepted connection. It counts the connection and, separately, whether its
// descriptor is close-on-exec; client is destroyed when the coroutine ends.
asio::awaitable<void> note_connection(UnixSocket client, std::atomic<int>* served,
                                      std::atomic<int>* close_on_exec) {
  if (::fcntl(client.native_handle(), F_GETFD) & FD_CLOEXEC) ++*close_on_exec;
  ++*served;
  co_return;
}

TEST(AcceptConnections, EachConnectionCloseOnExecUntilTheListenerCloses) {
  TempDir dir;
  const std::string path = (dir.path() / "agent.sock").string();
  auto fd = listen_private(path);
  ASSERT_TRUE(fd) << fd.error().message();
  Runtime runtime(2);
  auto listener = adopt_listener(runtime.main(), std::move(*fd));
  ASSERT_TRUE(listener) << listener.error().message();
  std::atomic<int> served{0}, close_on_exec{0};
  std::optional<std::error_code> ended;
  ConnectionHandler handler = [&](UnixSocket client) {
    return note_connection(std::move(client), &served, &close_on_exec);
  };
  // The completion handler stores the loop's final error code in ended and ignores any exception.
  asio::co_spawn(runtime.main(),
                 accept_connections(*listener, runtime, "test", OtherAcceptErrors::end_loop,
                                    std::move(handler)),
                 [&](std::exception_ptr, std::error_code ec) { ended = ec; });
  // The three clients stay open in the vector until the coroutine returns, so all three are
  // accepted while their peers still exist.
  auto done =
      runtime.block_on([](UnixAcceptor* listener, std::string path, std::atomic<int>* served,
                          std::optional<std::error_code>* ended) -> asio::awaitable<bool> {
        std::vector<UniqueFd> clients;
        for (int i = 0; i < 3; ++i) {
          auto client = connect_unix_blocking(path);
          if (!client) co_return false;
          clients.push_back(std::move(*client));
        }
        // eventually yields false if the predicate never became true, which ends the coroutine
        // with false.
        if (!co_await karvel::testing::eventually([&] { return served->load() == 3; }))
          co_return false;
        // Closing the acceptor must end the accept loop; the check below expects the loop to
        // report operation_aborted.
        listener->close();
        co_return co_await karvel::testing::eventually([&] { return ended->has_value(); });
      }(&*listener, path, &served, &ended));
  // done is empty if block_on did not finish the coroutine, and false if any step above gave up.
  ASSERT_TRUE(done && *done);
  EXPECT_EQ(close_on_exec.load(), 3);
  EXPECT_EQ(*ended, asio::error::operation_aborted);
}

TEST(PrivateListener, RefusesWhatIsNotAStaleSocket) {
  TempDir dir;
  const auto file = (dir.path() / "file").string();
  std::ofstream(file) << "keep";
  const auto directory = (dir.path() / "dir").string();
  ::mkdir(directory.c_str(), 0700);
  const auto link = (dir.path() / "link").string();
  const auto victim = (dir.path() / "victim").string();
  std::ofstream(victim) << "x";
  ::chmod(victim.c_str(), 0644);
  ::symlink(victim.c_str(), link.c_str());
  const auto dangling = (dir.path() / "dangling").string();
  ::symlink((dir.path() / "nowhere").c_str(), dangling.c_str());

  // Covers a regular file, a directory, a symlink to a file and a dangling symlink. Each must be
  // refused with refused_existing and left as it was.
  for (const auto& path : {file, directory, link, dangling}) {
    SCOPED_TRACE(path);
    const auto before = lstat_of(path);
    auto result = listen_private(path);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, ListenErrc::refused_existing);
    EXPECT_EQ(result.error().message(), "refusing to replace active or non-socket path " + path);
    const auto after = lstat_of(path);
    // The same inode and mode before and after show the path was neither unlinked, replaced nor
    // chmodded.
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_mode, after.st_mode);
  }
  // The symlink's target kept 0644, so no chmod followed the link.
  EXPECT_EQ(lstat_of(victim).st_mode & 0777, 0644u);
  // The dangling link's target was never created, so nothing was bound through the link.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "nowhere"));
}

TEST(PrivateListener, SharedDirectoriesAndAbstractNames) {
  TempDir dir;
  const auto open_dir = dir.path() / "open";
  const auto sticky_dir = dir.path() / "sticky";
  ::mkdir(open_dir.c_str(), 0700);
  ::mkdir(sticky_dir.c_str(), 0700);
  ::chmod(open_dir.c_str(), 0777);
  ::chmod(sticky_dir.c_str(), 01777);

  const auto in_open = (open_dir / "s.sock").string();
  // A world-writable directory without the sticky bit is refused as shared_directory, and no
  // socket file is created.
  auto refused = listen_private(in_open);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ListenErrc::shared_directory);
  EXPECT_FALSE(std::filesystem::exists(in_open));
  // Opting out with refuse_shared_directory = false lets the same path bind.
  EXPECT_TRUE(listen_private(in_open, {.refuse_shared_directory = false}));

  // A sticky 01777 directory is accepted with the default options.
  auto in_sticky = listen_private((sticky_dir / "s.sock").string());
  EXPECT_TRUE(in_sticky) << in_sticky.error().message();

  // An abstract name binds but has no file whose mode could be set.
  const std::string name = std::string(1, '\0') + "karvel-sys-listen-" + std::to_string(::getpid());
  auto abstract = listen_private(name);
  ASSERT_FALSE(abstract);
  EXPECT_EQ(abstract.error().message(), "cannot secure socket: No such file or directory");

  // A 120-byte name plus the directory exceeds sun_path, and the failure is reported as a bind
  // error carrying ENAMETOOLONG.
  auto too_long = listen_private((dir.path() / std::string(120, 'a')).string());
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().code, ListenErrc::bind);
  EXPECT_EQ(too_long.error().system, sys_error(ENAMETOOLONG));
}

TEST(PrivateListener, PrivateParentDirectory) {
  TempDir dir;
  const PrivateListenerOptions strict{.private_parent = true, .replace_own_stale_only = true};
  // Under umask 077, the missing parents new and new/deeper are created as 0700 and so pass the
  // private-parent check.
  const mode_t old_mask = ::umask(077);
  auto created = listen_private((dir.path() / "new/deeper/agent.sock").string(), strict);
  ::umask(022);
  // Under umask 022, the created directory loose is 0755, so the check refuses it. The directory
  // itself is left in place.
  auto loose = listen_private((dir.path() / "loose/agent.sock").string(), strict);
  ::umask(old_mask);
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(lstat_of((dir.path() / "new/deeper").string()).st_mode & 0777, 0700u);
  ASSERT_FALSE(loose);
  EXPECT_EQ(loose.error().message(), "Socket parent must be owned and private");
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "loose"));

  const auto group_dir = dir.path() / "group";
  ::mkdir(group_dir.c_str(), 0710);
  const auto link_dir = dir.path() / "linked";
  ::symlink((dir.path() / "new").c_str(), link_dir.c_str());
  // group_dir is 0710 and linked is a symlink to a private directory. Both are refused as
  // parent_not_private, so a symlinked parent fails even when its target is private.
  for (const auto& parent : {group_dir, link_dir}) {
    SCOPED_TRACE(parent);
    auto result = listen_private((parent / "agent.sock").string(), strict);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, ListenErrc::parent_not_private);
  }
  // "/" has no file name to bind, so it is refused before anything is created.
  auto root = listen_private("/", strict);
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().message(), "invalid input parameter");
}

TEST(SendNow, WritesWhatFitsWithoutWaiting) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  UniqueFd ours{pair[0]}, peer{pair[1]};
  const std::string head = "head", body = "body";
  const asio::const_buffer frame[] = {asio::buffer(head), asio::buffer(body)};
  // Both buffers go out in one call, 4 + 4 = 8 bytes.
  ASSERT_EQ(send_now(ours.get(), frame), 8u);
  char got[8];
  ASSERT_EQ(::recv(peer.get(), got, sizeof got, 0), 8);
  EXPECT_EQ(std::string(got, 8), "headbody");

  // A full socket takes part of a write, then nothing: no wait, no error.
  const std::vector<char> big(1 << 20, 'x');
  const asio::const_buffer chunk[] = {asio::buffer(big)};
  std::size_t total = 0;
  // The peer never reads, so each call takes what fits until the buffer is full; a full socket
  // then yields 0, not an error.
  for (;;) {
    auto sent = send_now(ours.get(), chunk);
    ASSERT_TRUE(sent);
    if (*sent == 0) break;
    total += *sent;
  }
  EXPECT_GT(total, 0u);

  // A peer that went away: EPIPE, and no SIGPIPE ends the test.
  peer.reset();
  EXPECT_EQ(send_now(ours.get(), frame).error(), sys_error(EPIPE));
}

TEST(SendNow, SkipBytesDropsWhatWasSent) {
  const std::string a = "abc", b = "defg";
  const asio::const_buffer buffers[] = {asio::buffer(a), asio::buffer(b)};
  struct Case {
    std::size_t skip;
    std::string rest;
  };
  // Trimming "abc"+"defg" by 5 drops all 3 bytes of the first buffer and 2 of the second, leaving
  // "fg". A skip of 3 lands on the boundary and leaves "defg"; a skip of 7 equals the total and
  // leaves nothing.
  const Case cases[] = {{0, "abcdefg"}, {2, "cdefg"}, {3, "defg"}, {5, "fg"}, {7, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.skip);
    asio::const_buffer storage[2];
    std::string rest;
    for (const auto& buffer : skip_bytes(buffers, c.skip, storage))
      rest.append(static_cast<const char*>(buffer.data()), buffer.size());
    EXPECT_EQ(rest, c.rest);
  }
}

}  // namespace
}  // namespace karvel::sys
