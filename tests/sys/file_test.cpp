// Whole-file reads with a cap, the blocking writer, the atomic private writer, and the texts
// of system errors.

#include "sys/file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/error.hpp>
#include <csignal>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "base/bytes.hpp"
#include "support/standin.hpp"
#include "sys/os_error.hpp"

namespace karvel::sys {
namespace {

using testing::TempDir;

// The binary mode keeps the bytes unchanged, and the temporary stream flushes and closes at the
// end of the statement, so the file is complete before the test reads it.
void put(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The 1 << 20 cap (1048576 bytes) is far above anything these tests write. A failed read records a
// failure naming the path and gives "", so the caller's comparison still runs.
std::string contents(const std::filesystem::path& path) {
  auto text = read_file(path, 1 << 20);
  EXPECT_TRUE(text) << path;
  return text ? *text : "";
}

// The cap is inclusive: 40000 bytes pass with a cap of 40000 and fail with file_too_large at
// 39999. A missing path and a directory give their own errno.
TEST(ReadFile, WholeFileUpToTheCap) {
  TempDir dir;
  const auto path = dir.path() / "f";
  put(path, std::string(40000, 'x'));  // more than one read buffer
  EXPECT_EQ(read_file(path, 40000)->size(), 40000u);
  EXPECT_EQ(read_file(path, 39999).error(), std::make_error_code(std::errc::file_too_large));
  EXPECT_EQ(read_file(dir.path() / "none", 10).error(),
            std::error_code(ENOENT, std::system_category()));
  EXPECT_EQ(read_file(dir.path(), 10).error(), std::error_code(EISDIR, std::system_category()));
  // An endless file stops at the cap.
  EXPECT_EQ(read_file("/dev/zero", 100).error(), std::make_error_code(std::errc::file_too_large));
}

// A blocking open of a FIFO for reading waits until some writer opens it. Here there is never a
// writer, so only the nonblocking open returns, and the read then sees end of stream and gives "".
TEST(ReadFile, NonBlockingOpenDoesNotWaitForAFifoWriter) {
  TempDir dir;
  const auto fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto text = read_file(fifo, 100, OpenWait::nonblocking);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, "");
}

// More than a pipe holds goes out whole through partial writes; a pipe without a reader
// fails with EPIPE (SIGPIPE ignored, as every program does).
TEST(WriteAll, WholeTextThroughPartialWritesOrTheSystemError) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd in(fds[0]), out(fds[1]);
  // 1 MiB is more than a pipe buffers, so write_all has to go through several partial writes. The
  // i * 7 pattern (i = 37 gives 259, stored as char 3) makes a lost or reordered chunk show up in
  // the comparison.
  std::string text(1 << 20, '\0');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 7);
  std::string read_back;
  // The reader has to run at the same time, or write_all blocks for good once the pipe is full.
  // value_or("failed") turns a read error into a mismatch.
  std::thread reader([&] { read_back = read_to_end(in.get(), text.size()).value_or("failed"); });
  EXPECT_TRUE(write_all(out.get(), text));
  // Closing the write end gives the reader its end of file.
  out.reset();
  reader.join();
  EXPECT_EQ(read_back, text);

  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  in = UniqueFd(fds[0]);
  out = UniqueFd(fds[1]);
  // With the read end closed, the write fails with EPIPE. SIGPIPE is ignored only around that
  // write, because its default action would end the test process.
  in.reset();
  const auto old = std::signal(SIGPIPE, SIG_IGN);
  EXPECT_EQ(write_all(out.get(), "x").error(), std::error_code(EPIPE, std::system_category()));
  std::signal(SIGPIPE, old);
  // An empty text succeeds even on this pipe that has no reader.
  EXPECT_TRUE(write_all(out.get(), ""));
}

// A number is appended as "(os error N)" whichever category carries the errno: system, generic or
// asio's. write_zero_error's text has no number. last_os_error takes errno as it is.
TEST(OsErrorText, SystemErrorsCarryTheirNumber) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(std::error_code(EACCES, std::system_category())),
            "Permission denied (os error 13)");
  EXPECT_EQ(os_error_text(std::make_error_code(std::errc::file_too_large)),
            "File too large (os error 27)");
  EXPECT_EQ(os_error_text(std::error_code(EMFILE, asio::error::get_system_category())),
            "Too many open files (os error 24)");
  EXPECT_EQ(os_error_text(write_zero_error()), "failed to write whole buffer");
  errno = EBADF;
  EXPECT_EQ(last_os_error(), std::error_code(EBADF, std::system_category()));
}

TEST(WritePrivateFile, ReplacesAtomicallyWithMode0600) {
  TempDir dir;
  const auto target = dir.path() / "agent.history.json";
  put(target, "old");
  ::chmod(target.c_str(), 0644);
  // With umask 022 a plain create would give 0644, and the old target was 0644 too. Getting 0600
  // shows the mode depends on neither.
  const mode_t old_mask = ::umask(022);
  auto written = write_private_file(target, base::as_bytes("new contents"));
  ::umask(old_mask);
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(contents(target), "new contents");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Nothing but the target is left in the directory.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

  // Writing an empty file, and a new one, works too.
  const auto fresh = dir.path() / "config.toml";
  // {} is an empty byte view: an empty file, in a path that did not exist before.
  ASSERT_TRUE(write_private_file(fresh, {}));
  EXPECT_EQ(contents(fresh), "");
}

// Renaming a file onto a directory fails with EISDIR. The directory stays, and the single entry
// left shows no temporary remains.
TEST(WritePrivateFile, FailureLeavesTheOldTargetAndNoTemporaryFile) {
  TempDir dir;
  // A directory in the target's place: the rename fails.
  const auto target = dir.path() / "taken.json";
  std::filesystem::create_directory(target);
  auto written = write_private_file(target, base::as_bytes("x"));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), std::error_code(EISDIR, std::system_category()));
  EXPECT_TRUE(std::filesystem::is_directory(target));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

  // A missing parent directory gives ENOENT.
  auto missing = write_private_file(dir.path() / "no/such/dir.json", base::as_bytes("x"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::error_code(ENOENT, std::system_category()));
  EXPECT_EQ(write_zero_error().message(), "failed to write whole buffer");
}

TEST(WritePrivateFile, TemporaryNameReplacesTheExtension) {
  // "tmp-" followed by a lower-case version-7 UUID: the version nibble is 7 and the variant nibble
  // is one of 8, 9, a or b.
  const std::regex uuid7("tmp-[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  struct Case {
    const char* target;
    const char* stem;
  };
  // Only the last extension goes. "agent.history.json" keeps "agent.history.", a name with no dot
  // gets one appended, and the leading dot of ".hidden" does not count as an extension.
  const Case cases[] = {{"/d/agent.history.json", "/d/agent.history."},
                        {"/d/config", "/d/config."},
                        {"/d/.hidden", "/d/.hidden."}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const std::string temporary = private_temporary_path(c.target).string();
    ASSERT_TRUE(temporary.starts_with(c.stem)) << temporary;
    EXPECT_TRUE(std::regex_match(temporary.substr(std::string(c.stem).size()), uuid7)) << temporary;
  }
  // Two calls for the same target give different names.
  EXPECT_NE(private_temporary_path("/d/a.json"), private_temporary_path("/d/a.json"));
}

}  // namespace
}  // namespace karvel::sys
