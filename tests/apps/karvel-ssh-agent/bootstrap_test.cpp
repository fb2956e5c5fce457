// The onboarding material of bootstrap-remote: the whole runbook against golden files, the
// identity agent's fallbacks, the one-shot script run for real against a temporary root, and
// the program's exit statuses.

#include "apps/karvel-ssh-agent/bootstrap.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "support/files.hpp"
#include "support/process.hpp"

namespace karvel::ssh_agent {
namespace {

using Argv = std::vector<std::string>;
using karvel::testing::Ran;
using karvel::testing::run_program;
using karvel::testing::TempDir;

// Two ed25519 public-key lines used as --pubkey values; the second ends in a comment that contains
// a blank, so key handling has to keep inner blanks.
const std::string k_key =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIAABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4f ops@laptop";
const std::string k_key2 =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAICAhIiMkJSYnKCkqKywtLi8wMTIzNDU2Nzg5Ojs8PT4/ backup key";

// Reads the whole file in binary mode so line endings compare byte for byte; a file that cannot be
// opened reads as an empty string instead of failing.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Writes the text as is, in binary mode, replacing any earlier content; it writes both the PAM
// fixture and the edited script.
void write_file(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Loads an expected runbook from the checked-in golden directory under the source tree.
std::string golden(const char* name) {
  return read_file(karvel::testing::source_dir() / "tests/apps/karvel-ssh-agent/golden" / name);
}

// Goes through the real command-line parser, so every render uses the same parsing path as the
// program. A parse error or a missing subcommand records a failure and returns default arguments
// instead of aborting the test; std::get expects the subcommand to be BootstrapRemote.
BootstrapArgs parse_bootstrap(const Argv& argv) {
  auto got = parse_proxy_command_line(argv);
  if (!got || !got->command) {
    ADD_FAILURE() << (got ? "no subcommand" : got.error().text);
    return {};
  }
  return std::get<BootstrapRemote>(*got->command).args;
}

// Runs the bootstrap-remote action into a string stream instead of stdout, so its output can be
// compared as text.
std::string render(const Argv& argv) {
  std::ostringstream out;
  run_bootstrap_remote(parse_bootstrap(argv), out);
  return out.str();
}

// The default plan, and the strict one with every option changed (two keys, the first with
// surrounding white space, an empty identity agent).
const Argv k_default_argv = {"bootstrap-remote",
                             "--host",
                             "prod-db",
                             "--pubkey",
                             k_key,
                             "--identity-agent",
                             "/run/user/1000/karvel-prod.sock"};
// The trailing "--identity-agent=" gives an explicit empty value; the plan keeps it rather than
// treating it as absent, as the "empty given wins" case below also shows.
const Argv k_strict_argv = {"bootstrap-remote",
                            "--host",
                            "web-1",
                            "--pubkey",
                            "  " + k_key + "\n",
                            "--pubkey",
                            k_key2,
                            "--pam-service",
                            "login",
                            "--keys-file",
                            "/etc/security/karvel_keys",
                            "--pam-module-path",
                            "/lib/security/pam_ssh_agent_auth.so",
                            "--no-pam-unix-fallback",
                            "--identity-agent="};

// Any change to the runbook text has to be matched in default.txt and strict.txt.
TEST(Bootstrap, RunbookMatchesGoldenFiles) {
  EXPECT_EQ(render(k_default_argv), golden("default.txt"));
  EXPECT_EQ(render(k_strict_argv), golden("strict.txt"));
}

TEST(Bootstrap, PiecesOfThePlan) {
  // The plan holds the keys exactly as given, blanks included; trimming only happens when the keys
  // file is rendered. The other fields take defaults: keys file path, module path and the pam_unix
  // fallback turned on.
  const BootstrapPlan plan = resolve_bootstrap_paths({" " + k_key + "\t\n", k_key2}, "sudo");
  EXPECT_EQ(plan, (BootstrapPlan{{" " + k_key + "\t\n", k_key2},
                                 "/etc/security/karvel_authorized_keys",
                                 "sudo",
                                 "/usr/lib/security/pam_ssh_agent_auth.so",
                                 true}));
  // Unicode white space counts too (U+00A0, U+2028, U+3000); inner blanks stay.
  EXPECT_EQ(render_keys_file({"\u00a0\u2028" + k_key + "\u3000", k_key2}),
            "# managed-by: karvel-ssh-agent bootstrap-remote\n" + k_key + "\n" + k_key2 +
                "\n# managed-by: karvel-ssh-agent bootstrap-remote\n");
  // With the fallback on, the key check is sufficient and comes before a required pam_unix line,
  // and the stanza sits between two identical marker lines.
  EXPECT_EQ(render_pam_stanza(plan),
            "# karvel-ssh-agent bootstrap-remote\n"
            "auth    sufficient  /usr/lib/security/pam_ssh_agent_auth.so "
            "file=/etc/security/karvel_authorized_keys\n"
            "auth    required    pam_unix.so nullok\n"
            "# karvel-ssh-agent bootstrap-remote\n");
}

TEST(Bootstrap, IdentityAgent) {
  struct Case {
    const char* name;
    std::optional<std::string> given;
    const char* env;
    std::string expected;
  };
  const std::string placeholder = "/path/to/scoped-karvel-ssh-agent.sock";
  // A given value, even an empty one, beats the environment. Otherwise the environment is used
  // only when it is non-empty, valid UTF-8 and free of line breaks; in every other case the
  // placeholder path is used. The last case carries a newline followed by a further directive.
  const Case cases[] = {
      {"empty given wins", "", "/run/env.sock", ""},
      {"given wins", "/run/given.sock", "/run/env.sock", "/run/given.sock"},
      {"environment", std::nullopt, "/run/env.sock", "/run/env.sock"},
      {"empty environment", std::nullopt, "", placeholder},
      {"unset environment", std::nullopt, nullptr, placeholder},
      {"environment not UTF-8", std::nullopt, "/run/\xff.sock", placeholder},
      {"line break in the environment", std::nullopt, "/run/a.sock\n    ProxyCommand x",
       placeholder},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // For the unset case env is nullptr, so the streamed text prints "(unset)" instead of the
    // pointer.
    EXPECT_EQ(resolve_identity_agent(c.given, c.env), c.expected) << (c.env ? c.env : "(unset)");
  }
}

// Returns the text between the begin marker, which names the PAM service, and the end marker, or
// empty when the begin marker is missing. If the end marker is missing, find gives npos and substr
// takes the rest of the runbook.
std::string script_of(const std::string& runbook, const std::string& pam_service) {
  const std::string begin = "--- 8< --- karvel-bootstrap-" + pam_service + ".sh --- 8< ---\n";
  const std::string end = "--- 8< --- end --- 8< ---\n";
  const auto from = runbook.find(begin);
  if (from == std::string::npos) return {};
  const auto start = from + begin.size();
  return runbook.substr(start, runbook.find(end, start) - start);
}

// The script installs the keys file with mode 0644 (whatever the umask) and puts the stanza
// in front of the PAM file once, however often it runs.
TEST(Bootstrap, OneShotScriptIsIdempotent) {
  TempDir root;
  // Both directories have to exist before the script runs.
  std::filesystem::create_directories(root.path() / "security");
  std::filesystem::create_directories(root.path() / "pam.d");
  const auto keys_file = root.path() / "security/karvel_authorized_keys";
  const auto pam_file = root.path() / "pam.d/sudo";
  // The existing PAM content has to come through unchanged after the inserted stanza.
  const std::string original = "@include common-auth\nauth    required    pam_unix.so\n";
  write_file(pam_file, original);

  const std::string runbook = render({"bootstrap-remote", "--host", "prod-db", "--pubkey", k_key,
                                      "--pubkey", k_key2, "--keys-file", keys_file.string()});
  std::string script = script_of(runbook, "sudo");
  ASSERT_FALSE(script.empty());
  // Point the fixed PAM file into the temporary root.
  const std::string pam_line = "PAM_FILE=/etc/pam.d/sudo\n";
  // The script names the PAM file directly instead of taking it from an option, so the test
  // rewrites that one assignment to point into the temporary root. The assert fails if the line
  // changes form.
  const auto at = script.find(pam_line);
  ASSERT_NE(at, std::string::npos);
  script.replace(at, pam_line.size(), "PAM_FILE=" + pam_file.string() + "\n");
  const auto script_path = root.path() / "karvel-bootstrap-sudo.sh";
  write_file(script_path, script);

  // sh -n only parses, so syntax is checked before the script runs for real.
  EXPECT_EQ(run_program({"/bin/sh", "-n", script_path.string()}).status, 0);

  // The script has to write exactly the keys text that render_keys_file produces.
  const std::string keys_text = render_keys_file({k_key, k_key2});
  const std::string expected_pam =
      "# karvel-ssh-agent bootstrap-remote\n"
      "auth    sufficient  /usr/lib/security/pam_ssh_agent_auth.so file=" +
      keys_file.string() +
      "\nauth    required    pam_unix.so nullok\n# karvel-ssh-agent bootstrap-remote\n" + original;
  // The first pass expects the insertion message and the second the "already present" one. Both
  // passes check the same files, so a second run must leave the PAM file equal to expected_pam.
  const std::string messages[] = {
      "inserted karvel-ssh-agent PAM stanza into " + pam_file.string() + "\n",
      "karvel-ssh-agent PAM stanza already present in " + pam_file.string() + "; leaving as-is\n"};
  for (const std::string& message : messages) {
    SCOPED_TRACE(message);
    // The outer shell sets umask 077 and then execs a new sh with the script path as $0. A file
    // created with default permissions would end up 0600, so the 0644 check shows that the script
    // sets the mode itself.
    const Ran r =
        run_program({"/bin/sh", "-c", "umask 077; exec /bin/sh \"$0\"", script_path.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, message);
    EXPECT_EQ(read_file(keys_file), keys_text);
    struct stat st {};
    ASSERT_EQ(::stat(keys_file.c_str(), &st), 0);
    // The 07777 mask drops the file-type bits and keeps the permission, setuid, setgid and sticky
    // bits.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(read_file(pam_file), expected_pam);
  }
}

// The built program: the runbook on stdout with status 0, a usage error on stderr with 2.
TEST(Bootstrap, ProgramExitStatuses) {
  // KARVEL_BINARY_DIR comes from the build; when the binary is missing the test is skipped rather
  // than failed.
  const std::filesystem::path program =
      std::filesystem::path(KARVEL_BINARY_DIR) / "src/apps/karvel-ssh-agent/karvel-ssh-agent";
  if (!std::filesystem::exists(program)) GTEST_SKIP() << "not built: " << program;
  Argv argv = {program.string()};
  // The program path followed by the default plan's arguments, so stdout has to equal default.txt
  // byte for byte.
  argv.insert(argv.end(), k_default_argv.begin(), k_default_argv.end());
  Ran r = run_program(argv);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, golden("default.txt"));
  EXPECT_EQ(r.err, "");

  // A keys-file path containing a shell command substitution is a usage error: status 2, nothing
  // on stdout, and an error that names the option.
  r = run_program({program.string(), "bootstrap-remote", "--host", "h", "--pubkey", k_key,
                   "--keys-file", "/etc/$(reboot)"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("--keys-file"), std::string::npos) << r.err;

  // --help is not an error: the usage text goes to stdout with status 0.
  r = run_program({program.string(), "--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Usage: karvel-ssh-agent"), std::string::npos);
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace karvel::ssh_agent
