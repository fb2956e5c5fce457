/*
 * Tests the helpers behind adding an SSH destination. check_ssh_target validates USER@HOST and
 * picks a label. parse_known_hosts_output and public_key_fingerprint read key text, shell_quote is
 * checked by running /bin/sh, and the install script is pinned. The rest covers the exchange with
 * the SSH auth manager over a Unix socket: add_destination_request builds the JSON object that
 * manager_add_destination writes as one line before reading one reply line back. FakeManager plays
 * the manager in a background thread for a single connection, so each exchange test uses its own
 * instance.
 */
#include "apps/karvel-cli/ssh_add.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "base/json_write.hpp"
#include "support/standin.hpp"

namespace karvel::cli {
namespace {

TEST(CheckSshTarget, LabelsAndRefusals) {
  const struct {
    std::string case_name;
    std::string target;
    std::optional<std::string> name;
    std::string label;
  } accepted[] = {
      {"first label of the host", "deploy@db.internal", std::nullopt, "db"},
      {"first label of an address", "deploy@10.0.0.5", std::nullopt, "10"},
      {"host of one label", "deploy@bastion", std::nullopt, "bastion"},
      {"name given", "deploy@db.internal", "prod-db-2", "prod-db-2"},
      {"longest user and host", std::string(64, 'u') + "@" + std::string(128, 'h'), std::nullopt,
       std::string(128, 'h')},
  };
  // Without a name, the label is the host up to its first dot, so an IPv4 address gives its first
  // number; a given name replaces it. User and host are returned unchanged, at up to 64 and 128
  // characters.
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.case_name);
    auto target = check_ssh_target(c.target, c.name, 22);
    ASSERT_TRUE(target) << target.error();
    EXPECT_EQ(target->label, c.label);
    EXPECT_EQ(target->user + "@" + target->host, c.target);
  }

  const struct {
    std::string case_name;
    std::string target;
    std::optional<std::string> name;
    std::uint16_t port;
    std::string_view message;
  } refused[] = {
      {"no user", "db.internal", std::nullopt, 22, "give the server as USER@HOST"},
      {"two at signs", "a@b@c", std::nullopt, 22, "the user or host name is not valid"},
      {"empty user", "@host", std::nullopt, 22, "the user or host name is not valid"},
      {"empty host", "user@", std::nullopt, 22, "the user or host name is not valid"},
      {"user like an option", "-oProxyCommand=x@host", std::nullopt, 22,
       "the user or host name is not valid"},
      {"host like an option", "user@-host", std::nullopt, 22, "the user or host name is not valid"},
      {"host too long", "user@" + std::string(129, 'h'), std::nullopt, 22,
       "the user or host name is not valid"},
      {"user too long", std::string(65, 'u') + "@host", std::nullopt, 22,
       "the user or host name is not valid"},
      {"IPv6 address", "user@fe80::1", std::nullopt, 22, "the user or host name is not valid"},
      {"blank in the user", "us er@host", std::nullopt, 22, "the user or host name is not valid"},
      {"empty first label", "user@.hidden", std::nullopt, 22, "the server name is not valid"},
      {"name like an option", "user@host", "-name", 22, "the server name is not valid"},
      {"blank in the name", "user@host", "my server", 22, "the server name is not valid"},
      {"empty name", "user@host", "", 22, "the server name is not valid"},
      {"port 0", "user@host", std::nullopt, 0, "port 0 is not a valid SSH port"},
  };
  // A leading '-' in user, host or name is refused, since it could be read as an ssh option.
  // Colons (and so IPv6 literals), blanks, a second @ and over-long parts are refused too, and a
  // host starting with a dot leaves an empty label.
  for (const auto& c : refused) {
    SCOPED_TRACE(c.case_name);
    auto target = check_ssh_target(c.target, c.name, c.port);
    ASSERT_FALSE(target);
    EXPECT_EQ(target.error(), c.message);
  }
}

TEST(KnownHosts, Ed25519KeysOnlyDistinctAndSorted) {
  const std::string_view output =
      "# Host db found: line 3\n"
      "|1|hashedsalt=|hashedhost= ssh-ed25519 BBBB\r\n"
      "db ssh-ed25519 BBBB comment\n"
      "db ssh-rsa AAAAB3rsa\n"
      "@cert-authority db ssh-ed25519 CCCC\n"
      "@revoked db ssh-ed25519 DDDD\n"
      "db\tssh-ed25519\tAAAA\n"
      "db ssh-ed25519\n"
      "#db ssh-ed25519 EEEE\n"
      "db ssh-ed25519 \xff\xfe\n";
  // Only plain ssh-ed25519 entries with a key field count; comment lines, ssh-rsa, @cert-authority
  // and @revoked lines and the entry missing its key are skipped. Tabs separate fields like
  // blanks, and a trailing \r is dropped. The two BBBB entries give one result, results are sorted
  // bytewise, and invalid UTF-8 becomes U+FFFD.
  EXPECT_EQ(parse_known_hosts_output(output),
            (std::vector<std::string>{"ssh-ed25519 AAAA", "ssh-ed25519 BBBB",
                                      "ssh-ed25519 \xef\xbf\xbd\xef\xbf\xbd"}));
  EXPECT_TRUE(parse_known_hosts_output("").empty());
}

TEST(PublicKeyFingerprint, OfTheDecodedBlob) {
  // ssh-keygen -lf of this key prints the same fingerprint.
  EXPECT_EQ(
      public_key_fingerprint(
          "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOcBvHWkbUBvCT2lmSXqmTQXRLW4I0BGD3rxKac+qopc x"),
      "SHA256:CSMju9yAPLORaQk5ZPrJr2JMmQ3C8idpRvAjel21lmY");
  // A line without a second field is invalid, and a field that is not valid base64 gives the
  // decoder's own error text.
  EXPECT_EQ(public_key_fingerprint("ssh-ed25519").error(), "invalid public key");
  EXPECT_EQ(public_key_fingerprint("").error(), "invalid public key");
  EXPECT_EQ(public_key_fingerprint("x AAAA=").error(), "Invalid padding");
}

TEST(ShellQuote, TheShellReadsBackTheSameText) {
  for (const std::string_view text :
       {"", "plain", "it's", "''", "a b\tc\nd", "$(touch /tmp/x) `id` \"q\" \\ ;|&"}) {
    const std::string quoted = shell_quote(text);
    EXPECT_TRUE(quoted.starts_with('\'') && quoted.ends_with('\'')) << quoted;
    // sh -c 'printf %s <quoted>' prints the text itself.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Each text goes through a real sh, so command substitution or backquotes in the sample would
    // run if the quoting leaked. The child's stdout goes to the pipe, and it exits 127 if sh
    // cannot be started.
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(fds[1], 1);
      const std::string script = "printf %s " + quoted;
      ::execl("/bin/sh", "sh", "-c", script.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string out;
    char buffer[256];
    // The parent has closed its write end, so read returns 0 once the child exits and the loop
    // ends.
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, n);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_EQ(out, text);
  }
  // Each single quote closes the quoted part, adds an escaped quote and reopens it: it's becomes
  // 'it'\''s'.
  EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
}

// Pins the script's length and line count, so any change to its text fails here.
TEST(InstallScript, SixteenLinesOf746Bytes) {
  EXPECT_EQ(k_install_script.size(), 746u);
  EXPECT_EQ(std::count(k_install_script.begin(), k_install_script.end(), '\n'), 16);
  EXPECT_TRUE(k_install_script.ends_with("echo 'Key installed; existing keys kept.'\n"));
}

TEST(ManagerSocket, OptionThenRuntimeDirectory) {
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  // setenv may invalidate the pointer getenv returned, so the old value is copied before the
  // variable changes; it is set back at the end only if it existed.
  const std::string keep = saved ? saved : "";
  ::setenv("XDG_RUNTIME_DIR", "/run/user/1000", 1);
  EXPECT_EQ(default_manager_socket(std::string("/tmp/m.sock")), "/tmp/m.sock");
  // An explicit path wins; otherwise the socket is karvel/manager.sock under XDG_RUNTIME_DIR. An
  // empty value gives a path from the root, and an unset one gives no path at all.
  EXPECT_EQ(default_manager_socket(std::nullopt), "/run/user/1000/karvel/manager.sock");
  ::setenv("XDG_RUNTIME_DIR", "", 1);
  EXPECT_EQ(default_manager_socket(std::nullopt), "/karvel/manager.sock");
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(default_manager_socket(std::nullopt), std::nullopt);
  if (saved) ::setenv("XDG_RUNTIME_DIR", keep.c_str(), 1);
}

TEST(ManagerRequest, OneCompactObjectInFieldOrder) {
  const PhoneDestination d{"db",        "db.internal",      2222,
                           "deploy",    "ssh-ed25519 HOST", "ssh-ed25519 KEY karvel-x",
                           "yubi \"5\""};
  // Fields come out in declaration order (label, host, port, user, host_public_key,
  // key_public_key, key_label), nested under destination after action, and the quotes in key_label
  // are escaped.
  EXPECT_EQ(base::write_json_compact(add_destination_request(d)),
            R"({"action":"add_destination","destination":{"label":"db","host":"db.internal",)"
            R"("port":2222,"user":"deploy","host_public_key":"ssh-ed25519 HOST",)"
            R"("key_public_key":"ssh-ed25519 KEY karvel-x","key_label":"yubi \"5\""}})");
}

// A management socket that reads one line and answers with reply (nothing when empty).
class FakeManager {
 public:
  // m_dir is declared before m_path so the socket path can be built from it; strncpy leaves room
  // for the terminating NUL in sun_path.
  explicit FakeManager(std::string reply) : m_path((m_dir.path() / "m.sock").string()) {
    m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, m_path.c_str(), sizeof addr.sun_path - 1);
    if (::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(m_fd, 1) != 0) {
      throw std::runtime_error("listen");
    }
    // The thread serves one connection: it reads byte by byte up to the line feed, then either
    // writes reply and closes, or keeps the connection open unanswered in m_held.
    m_thread = std::thread([this, reply = std::move(reply)] {
      const int client = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      char c = 0;
      while (::read(client, &c, 1) == 1 && c != '\n') m_request.push_back(c);
      if (!reply.empty()) {
        (void)::write(client, reply.data(), reply.size());
        ::close(client);
      } else {
        m_held = client;  // never answers; closed at the end
      }
    });
  }
  ~FakeManager() {
    ::shutdown(m_fd, SHUT_RDWR);
    // The thread is joined before m_held is read, since the thread is what sets it.
    if (m_thread.joinable()) m_thread.join();
    if (m_held >= 0) ::close(m_held);
    ::close(m_fd);
  }
  const std::string& path() const { return m_path; }
  // The line received (without its line feed), once the exchange is over.
  std::string request() {
    // Joining first ends the exchange and makes the thread's writes to m_request visible here.
    if (m_thread.joinable()) m_thread.join();
    return m_request;
  }

 private:
  testing::TempDir m_dir;
  std::string m_path;
  int m_fd = -1;
  int m_held = -1;
  std::string m_request;
  std::thread m_thread;
};

TEST(ManagerAddDestination, SendsOneLineAndReadsOneReplyLine) {
  const PhoneDestination d{"db", "h", 22, "u", "k", "l", "n"};
  // The reply holds two lines; only the first is parsed and the second is left unread.
  FakeManager manager("{\"ok\":true,\"result\":1}\n{\"ignored\":true}\n");
  auto reply = manager_add_destination(manager.path(), add_destination_request(d));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(base::write_json_compact(*reply), R"({"ok":true,"result":1})");
  EXPECT_EQ(manager.request(), base::write_json_compact(add_destination_request(d)));
}

TEST(ManagerAddDestination, Failures) {
  const auto request = add_destination_request({"db", "h", 22, "u", "k", "l", "n"});
  const struct {
    std::string name;
    std::string reply;
    std::string message;
  } cases[] = {
      {"empty line", "\n", "EOF while parsing a value at line 2 column 0"},
      {"not UTF-8", "{\"ok\":\xff}\n", "stream did not contain valid UTF-8"},
      {"too long", std::string(70 * 1024, ' '),
       "the SSH auth manager's reply is longer than 65536 bytes"},
      {"cut short", "{\"ok\":tru", "EOF while parsing a value at line 1 column 9"},
  };
  // Each case gets a fresh FakeManager, since one serves only one connection. Replies without a
  // line feed end when the manager closes, and 70 KiB of blanks passes the 65536-byte cap before
  // any parse.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeManager manager(c.reply);
    auto reply = manager_add_destination(manager.path(), request);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), c.message);
  }
  testing::TempDir dir;
  const std::string missing = (dir.path() / "none.sock").string();
  // A socket path that does not exist fails at connect with the system text.
  EXPECT_EQ(manager_add_destination(missing, request).error(),
            "cannot reach the SSH auth manager at " + missing + ": No such file or directory");
}

TEST(ManagerAddDestination, AManagerThatNeverAnswersTimesOut) {
  // An empty reply makes the manager hold the connection open; the read gives up with EAGAIN's
  // text after at least 9 seconds.
  FakeManager manager("");
  const auto start = std::chrono::steady_clock::now();
  auto reply = manager_add_destination(manager.path(), add_destination_request({}));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "Resource temporarily unavailable");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(9));
}

}  // namespace
}  // namespace karvel::cli
