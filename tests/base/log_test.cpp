/*
 * Tests the logger's filter string and its one-line event format. Filter state is global: each
 * test sets its own filter and ends with set_filter(""), which leaves only error and above
 * enabled. capture points the output at a pipe for one callback and then back to descriptor 1, so
 * anything written outside a capture goes to standard output.
 */
#include "base/log.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace karvel::base::log {
namespace {

// Captures what one call writes, through a pipe.
std::string capture(void (*write_events)()) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  set_output(fds[1], false);
  write_events();
  set_output(1, false);
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  return out;
}

TEST(Log, FiltersByLevelAndTarget) {
  // Targets match whole :: segments, so proxy::inner inherits debug while proxyish falls back to
  // warn; off silences even error.
  set_filter("warn,karvel_ssh_agent::proxy=debug,noisy=off");
  EXPECT_TRUE(enabled(Level::warn, "anything"));
  EXPECT_FALSE(enabled(Level::info, "anything"));
  EXPECT_TRUE(enabled(Level::debug, "karvel_ssh_agent::proxy"));
  EXPECT_TRUE(enabled(Level::debug, "karvel_ssh_agent::proxy::inner"));
  EXPECT_FALSE(enabled(Level::debug, "karvel_ssh_agent::proxyish"));
  EXPECT_FALSE(enabled(Level::error, "noisy"));
  set_filter("");
  EXPECT_TRUE(enabled(Level::error, "x"));
  EXPECT_FALSE(enabled(Level::warn, "x"));
}

TEST(Log, WritesOneLineWithFields) {
  set_filter("info");
  std::string out = capture([] {
    info("karvel_ssh_agent::proxy", "sign request refused",
         {{"key_fingerprint", "SHA256:abc"}, {"result", "denied \"x\"\n"}, {"pid", 42}});
    debug("karvel_ssh_agent::proxy", "not written");
  });
  set_filter("");
  // Exactly one newline, at the end: the debug event was filtered out and the newline inside the
  // result field was escaped.
  ASSERT_EQ(out.find('\n'), out.size() - 1) << out;
  auto pos = out.find(
      "  INFO karvel_ssh_agent::proxy: sign request refused "
      "key_fingerprint=\"SHA256:abc\" result=\"denied \\\"x\\\"\\n\" pid=42\n");
  EXPECT_NE(pos, std::string::npos) << out;
  // The line begins with a timestamp: index 4 is the dash after a four-digit year, and the text
  // just before the level's padding ends in Z.
  EXPECT_EQ(out[4], '-');
  EXPECT_EQ(out[pos - 1], 'Z');
}

}  // namespace
}  // namespace karvel::base::log
