// Styling, the escaping of outside texts for display, category names and the pid file of
// reload (with the kill call replaced, so that refused values are shown to send nothing).

#include "apps/karvel-cli/output.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "apps/karvel-cli/commands.hpp"
#include "apps/karvel-cli/style.hpp"

namespace karvel::cli {
namespace {

// styled wraps the text in an SGR sequence with the given code and a reset only when the third
// argument says output is a terminal; otherwise the text comes back unchanged.
TEST(CliStyle, WrapsOnlyOnATerminal) {
  EXPECT_EQ(styled("●", 31, true), "\x1b[31m●\x1b[0m");
  EXPECT_EQ(styled("deny", 1, true), "\x1b[1mdeny\x1b[0m");
  EXPECT_EQ(styled("✓", 32, false), "✓");
}

TEST(CliEscape, ControlsOnly) {
  struct Case {
    std::string name, in, out;
  };
  const Case cases[] = {
      {"printable text stays", "plain text, ünïcode ✓", "plain text, ünïcode ✓"},
      {"tab, return, line feed", "a\tb\r\nc", "a\\tb\\r\\nc"},
      {"escape", "\x1b[31mred", "\\u{1b}[31mred"},
      {"NUL", std::string("nul\0x", 5), "nul\\u{0}x"},
      {"DEL", "del\x7f", "del\\u{7f}"},
      {"C1 control",
       "csi\xc2\x9b"
       "2J",
       "csi\\u{9b}2J"},
      {"invalid UTF-8", "bad\xff\xc3", "bad\\x{ff}\\x{c3}"},
      {"quote and backslash stay", "quote \" and \\ stay", "quote \" and \\ stay"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(escape_controls(c.in), c.out);
  }
}

// A message shown whole keeps its lines; what could change the terminal is still escaped.
TEST(CliEscape, MessagesKeepLineFeedsAndTabs) {
  // Unlike escape_controls, line feed and tab survive, but a carriage return, which could
  // overwrite a shown line, is still written as \r.
  EXPECT_EQ(escape_message("line 1\n\tline 2\n"), "line 1\n\tline 2\n");
  EXPECT_EQ(escape_message("over\rwrite \x1b[2J\xc2\x9b\x7f\xff"),
            "over\\rwrite \\u{1b}[2J\\u{9b}\\u{7f}\\x{ff}");
}

TEST(CliEscape, AsciiOnly) {
  struct Case {
    std::string name, in, out;
  };
  const Case cases[] = {
      {"double quotes", R"({"cmd": "ls"})", R"({\"cmd\": \"ls\"})"},
      {"single quote and backslash", "it's a\\b", "it\\'s a\\\\b"},
      {"tab, return, line feed", "tab\there\r\n", "tab\\there\\r\\n"},
      {"non-ASCII", "é✓😀", "\\u{e9}\\u{2713}\\u{1f600}"},
      {"escape", "\x1b", "\\u{1b}"},
      {"escape written out", "\\u001b", "\\\\u001b"},
      {"invalid UTF-8", "bad\xff", "bad\\u{fffd}"},
      {"blank to tilde stay", "~ and space", "~ and space"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(escape_ascii(c.in), c.out);
  }
}

// parse_category takes the six variant names exactly as spelled, so other letter case, extra
// blanks and the empty string fail, and the error lists every valid name.
TEST(CliCategory, SixNamesCaseSensitive) {
  EXPECT_EQ(*parse_category("Sudo"), protocol::RequestCategory::Sudo);
  EXPECT_EQ(*parse_category("SshSigning"), protocol::RequestCategory::SshSigning);
  EXPECT_EQ(*parse_category("Manual"), protocol::RequestCategory::Manual);
  for (const char* bad : {"sudo", "RemoteSign", "", "Sudo "}) EXPECT_FALSE(parse_category(bad));
  EXPECT_EQ(parse_category("sudo").error(),
            "unknown category \"sudo\"; valid values: SshSigning, SshAuth, Sudo, CryptoSign, "
            "AgentTool, Manual");
}

// parse_pid_text trims ASCII whitespace, including \v and \f but not the UTF-8 no-break space. It
// allows one leading '+' and needs decimal digits that fit in 32 bits: 4294967295 passes,
// 4294967296 does not. Zero is accepted here and refused only by reload_daemon.
TEST(CliReload, PidText) {
  struct Case {
    std::string name, text;
    std::optional<std::uint32_t> pid;
  };
  const Case cases[] = {
      {"line", "1234\n", 1234},
      {"blanks and plus sign", "  +1234 \t", 1234},
      {"every ASCII blank", "\v\f 12\r\n", 12},
      {"largest u32", "4294967295", 4294967295u},
      {"zero", "0", 0},
      {"negative", "-5", std::nullopt},
      {"trailing letter", "12a", std::nullopt},
      {"empty", "", std::nullopt},
      {"two plus signs", "++1", std::nullopt},
      {"above u32", "4294967296", std::nullopt},
      {"two numbers", "1 2", std::nullopt},
      {"hex", "0x10", std::nullopt},
      {"no-break space is not a blank",
       "\xc2\xa0"
       "12",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_pid_text(c.text), c.pid);
  }
}

// Each test process gets its own directory named after its pid, removed in TearDown, so concurrent
// runs of the binary do not share pid files.
class CliReloadFile : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = std::filesystem::temp_directory_path() /
            ("karvel-cli-reload-" + std::to_string(::getpid()));
    std::filesystem::create_directories(m_dir);
  }
  void TearDown() override { std::filesystem::remove_all(m_dir); }

  // Rewrites karveld.pid with exactly the bytes given and returns its path.
  std::string pid_file(const std::string& content) {
    const auto path = m_dir / "karveld.pid";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    return path.string();
  }

  // Records instead of signalling.
  std::vector<std::pair<int, int>> m_sent;
  // A SignalSender that records each call and reports success without sending anything, so the
  // tests can check that no call was made.
  SignalSender recorder() {
    return [this](int pid, int signal) {
      m_sent.emplace_back(pid, signal);
      return 0;
    };
  }

  std::filesystem::path m_dir;
};

TEST_F(CliReloadFile, RefusedPidsSendNothing) {
  struct Case {
    std::string name;
    std::string content;
    std::string message;  // after "pid file {path} "
  };
  const Case cases[] = {
      {"zero", "0\n",
       "names PID 0, which is not a single process (1 to 2147483647); no signal sent"},
      {"above the largest pid", "2147483648",
       "names PID 2147483648, which is not a single process (1 to 2147483647); no signal sent"},
      {"largest u32", "4294967295",
       "names PID 4294967295, which is not a single process (1 to 2147483647); no signal sent"},
      {"negative, quoted without blanks", " -5 \n", "contains invalid PID: \"-5\""},
      {"trailing letter", "12a", "contains invalid PID: \"12a\""},
      {"blank line", "\n", "contains invalid PID: \"\""},
      {"control character escaped", "1\x1b", "contains invalid PID: \"1\\u{1b}\""},
  };
  // kill treats 0 and negative ids as process groups, so reload_daemon accepts only 1 to
  // 2147483647 and refuses larger u32 values before any call. Unparsable text is quoted after
  // trimming and escaping, e.g. " -5 \n" shows as "-5".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = pid_file(c.content);
    auto got = reload_daemon(path, recorder());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "pid file " + path + " " + c.message);
  }
  EXPECT_TRUE(m_sent.empty());

  auto missing = reload_daemon((m_dir / "none.pid").string(), recorder());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "cannot read pid file " + (m_dir / "none.pid").string() +
                                 ": No such file or directory");
  auto not_utf8 = reload_daemon(pid_file("12\xff"), recorder());
  ASSERT_FALSE(not_utf8);
  EXPECT_NE(not_utf8.error().find("stream did not contain valid UTF-8"), std::string::npos);
  // 5000 blanks before the PID exceed the size the reader allows, so the file is refused as too
  // large instead of being parsed.
  const std::string huge = pid_file(std::string(5000, ' ') + "12\n");
  EXPECT_EQ(reload_daemon(huge, recorder()).error(),
            "cannot read pid file " + huge + ": File too large");
  EXPECT_TRUE(m_sent.empty());
}

TEST_F(CliReloadFile, KillFailureKeepsTheSystemText) {
  // The sender's return value is taken as an errno and shown with its system text, ESRCH giving No
  // such process.
  auto got = reload_daemon(pid_file("77\n"), [](int, int) { return ESRCH; });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "kill(77, SIGHUP) failed: No such process");
}

// A real process that waits for SIGHUP and exits 0 once it has it.
TEST_F(CliReloadFile, SignalsARealProcess) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // SIGHUP is blocked before the ready byte is written, so the signal stays pending for sigwait
    // instead of taking its default action and ending the child. The parent reads that byte before
    // signalling. _Exit ends the child without running exit handlers inherited through fork.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGHUP);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    (void)!::write(ready[1], "r", 1);
    int signal = 0;
    sigwait(&set, &signal);
    std::_Exit(signal == SIGHUP ? 0 : 3);
  }
  ::close(ready[1]);
  char byte;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);

  // The leading blank and '+' go through parse_pid_text; this sender returns kill's errno on
  // failure, as reload_daemon expects.
  auto got = reload_daemon(pid_file(" +" + std::to_string(child) + "\n"), [](int pid, int signal) {
    return ::kill(pid, signal) == 0 ? 0 : errno;
  });
  EXPECT_TRUE(got) << got.error();
  int status = 0;
  // Exit status 0 means the child received SIGHUP; 3 would mean sigwait returned another signal.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace karvel::cli
