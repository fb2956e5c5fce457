/*
 * Tests how the agent proxy learns who is calling. read_caller_ssh_context reads a process's
 * environ, cmdline and exe link under a proc root and merges them into a CallerContext.
 * analyse_ssh_command_line classifies an ssh argv, and split_environ_entries cuts raw environ
 * bytes into entries. FakeProc builds a throwaway proc tree, so each case controls exactly which
 * files exist, while WaitingChild spawns a real shell for the live-process checks. Further tests
 * pin the JSON form of a context, the approval title and body from describe_ssh_connection, and
 * socket_peer_pid on a socket pair versus a pipe.
 */
#include "sshagent/caller_context.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "base/json_write.hpp"
#include "support/files.hpp"

namespace karvel::sshagent {
namespace {

namespace fs = std::filesystem;

// Builds the NUL-separated layout that environ and cmdline files use, ending every entry with a
// NUL; {"a","b"} gives the four bytes a, NUL, b, NUL. An empty list yields an empty string, which
// the cases use for a file that exists but is empty.
std::string nul_joined(std::initializer_list<std::string_view> entries) {
  std::string out;
  for (auto e : entries) {
    out += e;
    out.push_back('\0');
  }
  return out;
}

// A fake /proc tree in a fresh temporary directory.
class FakeProc {
 public:
  const fs::path& root() const { return m_dir.path(); }

  // Creates the pid directory first, since the stream would not create it. Writes in binary mode
  // so embedded NULs and non-UTF-8 bytes land unchanged. A second call for the same pid and name
  // truncates and replaces the file.
  void write(int pid, const char* name, std::string_view bytes) {
    fs::create_directories(root() / std::to_string(pid));
    std::ofstream(root() / std::to_string(pid) / name, std::ios::binary) << bytes;
  }
  // Makes exe a symbolic link whose target need not exist; the cases expect the link text itself
  // to appear as the source. create_symlink throws if the link already exists, so call this once
  // per pid in a tree.
  void exe(int pid, const std::string& target) {
    fs::create_directories(root() / std::to_string(pid));
    fs::create_symlink(target, root() / std::to_string(pid) / "exe");
  }

 private:
  testing::TempDir m_dir;
};

// Expected display fields, in the same order as CallerContext's first four members; an empty Want
// means every field is expected empty.
struct Want {
  std::string kind, command, source, reason;
};

// Checks field by field so a failure names the field. operation_id is always expected absent,
// because reading a process never supplies one. peer_pid is compared with whatever pid the caller
// passed, including nullopt, zero and negative values.
void expect_context(const CallerContext& got, const Want& want, std::optional<std::int32_t> pid) {
  EXPECT_EQ(got.kind, want.kind);
  EXPECT_EQ(got.command, want.command);
  EXPECT_EQ(got.source, want.source);
  EXPECT_EQ(got.reason, want.reason);
  EXPECT_EQ(got.peer_pid, pid);
  EXPECT_FALSE(got.operation_id);
}

// The table pins how the sources merge. A stated KARVEL_SSH_KIND is taken only as command or
// tunnel, and it then wins over the ssh line, with the command taken only from KARVEL_SSH_COMMAND;
// session is ignored. Without a stated kind, a readable ssh command line decides kind and command,
// and a readable line that is empty or not ssh clears a stated command. Only a missing command
// line lets a kindless stated command survive. A non-empty KARVEL_SSH_SOURCE replaces the exe
// target.
TEST(CallerContextFromProc, EnvironmentCommandLineAndExe) {
  struct Case {
    const char* name;
    std::optional<std::string> environ;  // nullopt: no file
    std::optional<std::string> cmdline;
    Want want;
  };
  const std::string exe = "/opt/tools/bin/deployer";
  const Case cases[] = {
      {"stated command kind and command",
       nul_joined(
           {"HOME=/root", "KARVEL_SSH_KIND=command", "KARVEL_SSH_COMMAND=systemctl restart web"}),
       nul_joined({"python3", "x.py"}),
       {"command", "systemctl restart web", exe, ""}},
      {"stated session is ignored; ssh line decides",
       nul_joined({"KARVEL_SSH_KIND=session", "KARVEL_SSH_REASON=maintenance"}),
       nul_joined({"ssh", "db1"}),
       {"session", "", exe, "maintenance"}},
      {"ssh -N -L forward host",
       "",
       nul_joined({"ssh", "-N", "-L", "8080:localhost:80", "db1"}),
       {"tunnel", "", exe, ""}},
      {"ssh -p port host two words",
       "",
       nul_joined({"ssh", "-p", "2222", "db1", "uptime", "-a"}),
       {"command", "uptime -a", exe, ""}},
      {"KARVEL_SSH_COMMAND without a kind is dropped for ssh",
       nul_joined({"KARVEL_SSH_COMMAND=rm -rf /tmp/x"}),
       nul_joined({"/usr/bin/ssh", "db1"}),
       {"session", "", exe, ""}},
      {"not ssh and nothing stated",
       nul_joined({"PATH=/bin"}),
       nul_joined({"/usr/bin/deployer"}),
       {"", "", exe, ""}},
      {"not ssh drops a stated command",
       nul_joined({"KARVEL_SSH_COMMAND=ls"}),
       nul_joined({"sshd"}),
       {"", "", exe, ""}},
      {"empty command line is not ssh",
       nul_joined({"KARVEL_SSH_COMMAND=ls"}),
       "",
       {"", "", exe, ""}},
      {"unreadable command line keeps the environment",
       nul_joined({"KARVEL_SSH_COMMAND=ls", "KARVEL_SSH_SOURCE=ci job 7"}),
       std::nullopt,
       {"", "ls", "ci job 7", ""}},
      {"empty stated source falls back to exe",
       nul_joined({"KARVEL_SSH_KIND=tunnel", "KARVEL_SSH_SOURCE="}),
       std::nullopt,
       {"tunnel", "", exe, ""}},
      {"stated source wins over exe",
       nul_joined({"KARVEL_SSH_KIND=tunnel", "KARVEL_SSH_SOURCE=laptop"}),
       nul_joined({"ssh", "db1", "ls"}),
       {"tunnel", "", "laptop", ""}},
      {"missing environ", std::nullopt, nul_joined({"ssh", "-M", "db1"}), {"tunnel", "", exe, ""}},
      {"last accepted value wins; ignored values do not reset",
       nul_joined({"KARVEL_SSH_KIND=command", "KARVEL_SSH_KIND=session", "KARVEL_SSH_REASON=a",
                   "KARVEL_SSH_REASON=b", "KARVEL_SSH_REASON=bad\x1b"}),
       std::nullopt,
       {"command", "", exe, "b"}},
      {"names compare exactly",
       nul_joined(
           {"karvel_ssh_kind=command", "KARVEL_SSH_KIND =command", "KARVEL_SSH_KIND=Command"}),
       std::nullopt,
       {"", "", exe, ""}},
      {"last entry without NUL terminator",
       std::string("A=1\0KARVEL_SSH_REASON=no terminator", 35),
       std::nullopt,
       {"", "", exe, "no terminator"}},
      {"value keeps everything after the first '='",
       nul_joined({"KARVEL_SSH_REASON=a=b=c", "KARVEL_SSH_KIND"}),
       std::nullopt,
       {"", "", exe, "a=b=c"}},
      {"non-UTF-8 entry is skipped, neighbours read",
       nul_joined({"KARVEL_SSH_REASON=x\xff", "KARVEL_SSH_COMMAND=ok", "\xc3"}),
       std::nullopt,
       {"", "ok", exe, ""}},
  };
  // Each case gets a fresh tree under pid 42, so files from one case cannot leak into the next.
  // The exe link is always written, which is why the source defaults to exe. In the unterminated
  // case, the explicit length 35 covers A=1 (3 bytes), its NUL (1) and the 31-byte reason entry,
  // so the string ends without a NUL.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProc proc;
    if (c.environ) proc.write(42, "environ", *c.environ);
    if (c.cmdline) proc.write(42, "cmdline", *c.cmdline);
    proc.exe(42, exe);
    // Passing the root points the reader at the fake tree instead of the system one.
    expect_context(read_caller_ssh_context(42, proc.root()), c.want, 42);
  }
}

// Only reason is checked. Tab and line feed pass, while carriage return, escape, DEL and the
// two-byte C1 control U+0085 reject the whole value, leaving reason empty rather than stripped.
// Printable non-ASCII such as a no-break space passes. The length limit sits at 4096: 4096 'r'
// characters pass, and 4097 fail.
TEST(CallerContextFromProc, ReasonValuesWithControlsOrOverLength) {
  const std::string at_limit(4096, 'r');
  struct Case {
    std::string value;
    bool accepted;
  };
  const Case cases[] = {
      {"tab\tand\nline feed", true},
      {"carriage\rreturn", false},
      {"escape \x1b[31m", false},
      {"delete \x7f", false},
      {"next line \xc2\x85", false},
      {"latin \xc2\xa0 nbsp and \xc3\xa9", true},
      {at_limit, true},
      {at_limit + "r", false},
  };
  for (const auto& c : cases) {
    // Traces only the first 40 characters, so the 4097-character case does not flood the failure
    // output.
    SCOPED_TRACE(::testing::PrintToString(c.value.substr(0, 40)));
    FakeProc proc;
    proc.write(7, "environ", nul_joined({"KARVEL_SSH_REASON=" + c.value}));
    // No cmdline or exe is written here, so the environ alone shapes the result.
    EXPECT_EQ(read_caller_ssh_context(7, proc.root()).reason, c.accepted ? c.value : "");
  }
}

// A file of exactly k_max_proc_file bytes is read. One byte more makes the whole file count as
// unreadable; it is not read up to the limit.
TEST(CallerContextFromProc, OversizeFilesCountAsUnreadable) {
  const std::string stated = nul_joined({"KARVEL_SSH_KIND=command", "KARVEL_SSH_COMMAND=ls"});
  // Pads the stated entries with a PAD= entry of x's so the result is exactly total bytes: the
  // prefix up to PAD=, plus total - size - 1 x's, plus the closing NUL. total must exceed the
  // stated entries plus PAD=.
  auto padded = [&](std::size_t total) {
    std::string out = stated;
    out += "PAD=";
    out.append(total - out.size() - 1, 'x');
    out.push_back('\0');
    return out;
  };
  {
    FakeProc proc;
    proc.write(9, "environ", padded(k_max_proc_file));
    proc.write(9, "cmdline", nul_joined({"ssh", "db1"}));
    // At the limit the environ is still read, so the stated command kind overrides the ssh line's
    // session.
    EXPECT_EQ(read_caller_ssh_context(9, proc.root()).kind, "command");
  }
  {
    FakeProc proc;
    // One byte over the limit, the entire environ is discarded, taking the stated kind and command
    // with it.
    proc.write(9, "environ", padded(k_max_proc_file + 1));
    proc.write(9, "cmdline", nul_joined({"ssh", "db1"}));
    auto got = read_caller_ssh_context(9, proc.root());
    EXPECT_EQ(got.kind, "session");  // the command line decides alone
    EXPECT_EQ(got.command, "");
  }
  {
    // An oversized command line keeps what the environment gave.
    FakeProc proc;
    proc.write(9, "environ", nul_joined({"KARVEL_SSH_COMMAND=ls"}));
    std::string cmdline = nul_joined({"ssh", "db1"});
    // "ssh\0db1\0" is 8 bytes, so appending k_max_proc_file more puts the file 8 bytes over the
    // limit. It is then treated like a missing command line, which keeps the kindless stated
    // command, as in the table above.
    cmdline.append(k_max_proc_file, 'w');
    proc.write(9, "cmdline", cmdline);
    auto got = read_caller_ssh_context(9, proc.root());
    EXPECT_EQ(got.kind, "");
    EXPECT_EQ(got.command, "ls");
  }
}

// The pid 0 files exist in the tree, yet pid 0, a negative pid, no pid and a pid with no directory
// all give empty display fields. peer_pid still echoes whatever was passed in.
TEST(CallerContextFromProc, NoPidOrMissingProcess) {
  FakeProc proc;
  proc.write(0, "environ", nul_joined({"KARVEL_SSH_KIND=command"}));
  proc.exe(0, "/bin/zero");
  expect_context(read_caller_ssh_context(std::nullopt, proc.root()), {}, std::nullopt);
  expect_context(read_caller_ssh_context(0, proc.root()), {}, 0);
  expect_context(read_caller_ssh_context(-3, proc.root()), {}, -3);
  expect_context(read_caller_ssh_context(4242, proc.root()), {}, 4242);

  // A directory in place of a file, and an exe link with bytes that are not UTF-8.
  fs::create_directories(proc.root() / "5" / "environ");
  // A directory named environ cannot be read as a file, so it counts as absent. The exe target's
  // invalid byte comes back as U+FFFD (EF BF BD) in source, not as a dropped source.
  proc.exe(5, "/opt/b\xffn");
  expect_context(read_caller_ssh_context(5, proc.root()), {"", "", "/opt/b\xef\xbf\xbdn", ""}, 5);
}

// nullopt unless argv[0]'s last path component is exactly ssh, which rejects sshd, myssh, an empty
// argv and a path ending in a slash. The first non-option argument is the host, and the remaining
// arguments, joined with single spaces, are the command. Options after the host, such as -N in ls
// -l -N, belong to the command. An empty argument still counts as the host, and -- ends option
// parsing. A trailing value option with nothing to take leaves no host.
TEST(SshCommandLine, KindAndCommand) {
  struct Case {
    std::vector<std::string> argv;
    std::optional<SshCommandLine> want;
  };
  using L = SshCommandLine;
  const Case cases[] = {
      {{"ssh"}, L{"session", ""}},
      {{"ssh", "host"}, L{"session", ""}},
      {{"/usr/local/bin/ssh", "-v", "host", "ls", "-l", "-N"}, L{"command", "ls -l -N"}},
      {{"ssh", "-MN", "-o", "ControlPath=x", "host"}, L{"tunnel", ""}},
      {{"ssh", "-N", "host", "echo", "ready"}, L{"tunnel", "echo ready"}},
      // A bundle is ignored even when it holds N; an attached value takes no argument.
      {{"ssh", "-fN", "host"}, L{"session", ""}},
      {{"ssh", "-p2222", "host", "w"}, L{"command", "w"}},
      // Each value option swallows the next argument, even one that looks like a host.
      {{"ssh", "-b", "a", "-c", "a", "-D", "a", "-E", "a", "-e", "a", "-F", "a", "-I",
        "a",   "-i", "a", "-J", "a", "-L", "a", "-l", "a", "-m", "a", "-O", "a", "-o",
        "a",   "-p", "a", "-Q", "a", "-R", "a", "-S", "a", "-W", "a", "-w", "a"},
       L{"session", ""}},
      {{"ssh", "-L"}, L{"session", ""}},
      {{"ssh", "--", "host", "a  b"}, L{"command", "a  b"}},
      {{"ssh", "", "uptime"}, L{"command", "uptime"}},
      {{"sshd", "host"}, std::nullopt},
      {{"/usr/bin/ssh/", "host"}, std::nullopt},
      {{"myssh", "host"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.argv));
    EXPECT_EQ(analyse_ssh_command_line(c.argv), c.want);
  }
}

TEST(SplitEnvironEntries, DropsEmptyAndInvalidEntries) {
  static constexpr char k_raw[] = "A=1\0\0B=\xff\0C=3\0\0D";  // no NUL after D
  // Subtracting one drops the literal's own terminator, so D really ends without a NUL. The
  // expectation shows that empty and non-UTF-8 entries are dropped, an unterminated final entry is
  // kept, and an entry needs no '='.
  const std::string bytes(k_raw, sizeof k_raw - 1);
  EXPECT_EQ(split_environ_entries(base::as_bytes(bytes)),
            (std::vector<std::string>{"A=1", "C=3", "D"}));
  // Empty input and input made only of NULs both yield no entries.
  EXPECT_TRUE(split_environ_entries({}).empty());
  EXPECT_TRUE(split_environ_entries(base::as_bytes(std::string_view("\0\0", 2))).empty());
}

// All seven keys are always written in this order, with peer_pid and operation_id as null when
// absent and provenance fixed to one marker. CallerContext's aggregate order puts operation_id
// before peer_pid, but the JSON order is the reverse. Quotes inside values come out escaped.
TEST(CallerContextJson, SevenKeysInFixedOrder) {
  EXPECT_EQ(
      base::write_json_compact(caller_context_json(CallerContext{})),
      R"({"kind":"","command":"","source":"","reason":"","peer_pid":null,"operation_id":null,)"
      R"("provenance":"caller_supplied_display_only"})");
  CallerContext full{"command", "ls \"-l\"", "/usr/bin/ssh", "why", "op-1", 1234};
  EXPECT_EQ(
      base::write_json_compact(caller_context_json(full)),
      R"({"kind":"command","command":"ls \"-l\"","source":"/usr/bin/ssh","reason":"why",)"
      R"("peer_pid":1234,"operation_id":"op-1","provenance":"caller_supplied_display_only"})");
  CallerContext negative_pid;
  negative_pid.peer_pid = -7;
  const auto negative = caller_context_json(negative_pid);
  // These checks pin the JSON number type by sign: a negative pid stays a signed integer, and a
  // positive one is stored as an unsigned number.
  EXPECT_TRUE(negative["peer_pid"].is_number_integer());
  EXPECT_EQ(negative["peer_pid"].get<std::int64_t>(), -7);
  EXPECT_TRUE(caller_context_json(full)["peer_pid"].is_number_unsigned());
}

// Sets only the display fields, leaving peer_pid and operation_id at their defaults.
CallerContext stated(std::string kind, std::string command, std::string source = "",
                     std::string reason = "") {
  CallerContext out;
  out.kind = std::move(kind);
  out.command = std::move(command);
  out.source = std::move(source);
  out.reason = std::move(reason);
  return out;
}

// The body is built line by line: a kind-specific line, then Source and Reason only when
// non-empty, then a Signing line chosen by phone_key. Whenever a kind is set, a trailer follows,
// saying the caller supplied these fields. An empty kind gives the generic Connect title, a fixed
// notice and no trailer. A command kind with an empty command still prints the Command: label, and
// a tunnel's wording depends on whether a first command exists.
TEST(DescribeSshConnection, TitlesAndBodies) {
  const std::string trailer =
      "\nCommand, source and reason are supplied by the caller. SSH approval authorizes the "
      "connection; it does not restrict its commands.";
  const std::string local = "\nSigning: local key; a PC YubiKey touch may also be required.";
  const std::string phone = "\nSigning: key on this phone.";
  struct Case {
    CallerContext context;
    bool phone_key;
    std::string title, body;
  };
  const Case cases[] = {
      {stated("command", "systemctl restart web"), false, "Run command on deploy@web1",
       "Command: systemctl restart web" + local + trailer},
      {stated("command", ""), true, "Run command on deploy@web1", "Command: " + phone + trailer},
      {stated("session", "", "/usr/bin/ssh", "on call"), false, "Open SSH session to deploy@web1",
       "Interactive SSH session.\nSource: /usr/bin/ssh\nReason: on call" + local + trailer},
      {stated("tunnel", "echo ready"), true, "Open SSH tunnel to deploy@web1",
       "First command: echo ready\nKeeps the connection open for later commands and forwards." +
           phone + trailer},
      {stated("tunnel", "", "", "db backup"), false, "Open SSH tunnel to deploy@web1",
       "Persistent connection for later commands and forwards.\nReason: db backup" + local +
           trailer},
      {stated("", "", "/opt/tools/bin/deployer"), false, "Connect to deploy@web1",
       "Approve one SSH connection. The client has not supplied its intended command or connection "
       "lifetime.\nSource: /opt/tools/bin/deployer" +
           local},
      {CallerContext{}, true, "Connect to deploy@web1",
       "Approve one SSH connection. The client has not supplied its intended command or connection "
       "lifetime." +
           phone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title + " / " + c.context.kind);
    auto got = describe_ssh_connection(c.context, "deploy@web1", c.phone_key);
    EXPECT_EQ(got.title, c.title);
    EXPECT_EQ(got.body, c.body);
  }
}

// A socket pair's peer is this very process, so the peer credentials must report getpid(). A pipe
// end has no peer credentials, which socket_peer_pid reports as nullopt.
TEST(SocketPeerPid, FromPeerCredentials) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  EXPECT_EQ(socket_peer_pid(fds[0]), ::getpid());
  ::close(fds[0]);
  ::close(fds[1]);
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  EXPECT_EQ(socket_peer_pid(pipe_fds[0]), std::nullopt);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

// A /bin/sh child with a chosen argv and environment. Its script writes one line once it
// runs (the pid becomes visible before exec has finished setting up the new image) and then
// waits on its stdin until that is closed.
class WaitingChild {
 public:
  // Both pipes are close-on-exec. The dup2 actions copy the child ends onto fds 0 and 1 without
  // that flag, so the shell inherits only its stdin and stdout. The parent closes its copies of
  // the child ends so that EOF on out[0] can only mean the child is gone. It then waits for the
  // newline from echo ready before returning.
  WaitingChild(std::vector<std::string> argv, std::vector<std::string> env) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    m_stdin = in[1];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> args, envp;
    // data() gives writable char pointers into the local argv and env copies, which outlive the
    // posix_spawn call that reads them.
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // The program is always /bin/sh. argv[0] is only the name recorded in the child's cmdline,
    // which lets a test make the shell look like ssh.
    if (::posix_spawn(&m_pid, "/bin/sh", &actions, nullptr, args.data(), envp.data()) != 0)
      m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    char c = 0;
    // Skipped when the spawn failed. EOF or a read error also ends the wait, so a child that dies
    // early does not hang the constructor.
    while (m_pid > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') {
    }
    ::close(out[0]);
  }
  // Closing the write end of the child's stdin makes read line see EOF, so the script ends; only
  // then can waitpid return. This is why the close comes first.
  ~WaitingChild() {
    ::close(m_stdin);
    if (m_pid > 0) ::waitpid(m_pid, nullptr, 0);
  }
  pid_t pid() const { return m_pid; }

 private:
  pid_t m_pid = -1;
  int m_stdin = -1;
};

TEST(CallerContextFromProc, RealChildProcess) {
  // This process's own values must never show up in a child's context.
  ::setenv("KARVEL_SSH_REASON", "the proxy's own reason", 1);
  ::setenv("KARVEL_SSH_SOURCE", "the proxy itself", 1);
  // A child running /bin/sh has an exe link that resolves to the real shell binary, so the
  // expected source is the canonical path.
  const std::string shell = fs::canonical("/bin/sh").string();
  {
    // posix_spawn is given this explicit environment, which lacks the variables set above. The
    // expected reason is therefore the child's own, tab included.
    WaitingChild child({"sh", "-c", "echo ready; read line"},
                       {"PATH=/bin:/usr/bin", "KARVEL_SSH_KIND=command",
                        "KARVEL_SSH_COMMAND=make deploy", "KARVEL_SSH_REASON=release\t42"});
    ASSERT_GT(child.pid(), 0);
    // The one-argument form is expected to read the live child's files rather than a fake tree.
    auto got = read_caller_ssh_context(child.pid());
    expect_context(got, {"command", "make deploy", shell, "release\t42"}, child.pid());
  }
  {
    // Named ssh on its command line: "-c" takes the script as its value, "-N" makes a tunnel.
    WaitingChild child({"ssh", "-c", "echo ready; read line", "-N", "db1"}, {"PATH=/bin"});
    ASSERT_GT(child.pid(), 0);
    auto got = read_caller_ssh_context(child.pid());
    expect_context(got, {"tunnel", "", shell, ""}, child.pid());
  }
  ::unsetenv("KARVEL_SSH_REASON");
  ::unsetenv("KARVEL_SSH_SOURCE");
}

}  // namespace
}  // namespace karvel::sshagent
