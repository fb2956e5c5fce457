// The command line of karvel-ssh-agent: run options, the bootstrap-remote subcommand, help,
// and usage errors, including values that the onboarding material refuses.

#include "apps/karvel-ssh-agent/args.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace karvel::ssh_agent {
namespace {

using Argv = std::vector<std::string>;

// Two well-formed ssh-ed25519 lines. The second has a comment containing a blank, which the key
// check accepts.
const std::string k_key =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIAABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4f ops@laptop";
const std::string k_key2 =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAICAhIiMkJSYnKCkqKywtLi8wMTIzNDU2Nzg5Ojs8PT4/ backup key";

// Records a parse failure and returns default Args, so the comparisons that follow still run and
// report.
Args parsed(const Argv& argv) {
  auto got = parse_proxy_command_line(argv);
  if (!got) ADD_FAILURE() << "status " << got.error().status << ": " << got.error().text;
  return got.value_or(Args{});
}

// A minimal valid subcommand with one host and one key. Extra arguments go after it, so cases can
// add a second key or a bad or repeated value.
Argv bootstrap(Argv extra) {
  Argv argv = {"bootstrap-remote", "--host", "prod-db", "--pubkey", k_key};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

// Returns an empty BootstrapArgs when there is no command, so comparisons fail instead of
// crashing. std::get throws if the command is another alternative.
const BootstrapArgs& bootstrap_of(const Args& args) {
  static const BootstrapArgs none;
  if (!args.command) return none;
  return std::get<BootstrapRemote>(*args.command).args;
}

TEST(ProxyArgs, RunMode) {
  // An empty command line gives no command and default run options.
  EXPECT_EQ(parsed({}), Args{});

  RunArgs config;
  config.config = "/etc/karvel/agent.toml";
  // Both the short and the long form take their value either as the next argument or after '='.
  for (const Argv& argv :
       {Argv{"-c", "/etc/karvel/agent.toml"}, Argv{"--config", "/etc/karvel/agent.toml"},
        Argv{"--config=/etc/karvel/agent.toml"}, Argv{"-c=/etc/karvel/agent.toml"}}) {
    EXPECT_EQ(parsed(argv), (Args{std::nullopt, config})) << argv.front();
  }

  RunArgs auth_only;
  auth_only.ssh_auth_only = true;
  EXPECT_EQ(parsed({"--ssh-auth-only"}), (Args{std::nullopt, auth_only}));

  // "--backing-agent=" yields an empty string rather than no value. "@abstract" and the quoted
  // hint pass through unchanged.
  const Args all =
      parsed({"--socket-path", "/run/a.sock", "--backing-agent=", "--karveld-socket", "@abstract",
              "--always-require-approval", "--remote-host-hint", "db \"prod\"", "--ssh-auth-only"});
  EXPECT_EQ(all.run,
            (RunArgs{std::nullopt, "/run/a.sock", "", "@abstract", true, true, "db \"prod\""}));
  EXPECT_FALSE(all.command);
}

TEST(ProxyArgs, BootstrapRemote) {
  // --pubkey may repeat, and the keys are kept in the order given.
  const Args args = parsed(bootstrap({"--pubkey", k_key2}));
  ASSERT_TRUE(args.command);
  BootstrapArgs expected;
  expected.host = "prod-db";
  expected.pubkeys = {k_key, k_key2};
  EXPECT_EQ(bootstrap_of(args), expected);
  EXPECT_EQ(args.run, RunArgs{});

  // Run options before the subcommand are kept; every option of the subcommand is taken as
  // given, a key with surrounding white space included (the renderer trims it).
  const Args full = parsed({"--config", "/c.toml", "bootstrap-remote", "--host=web-1", "--pubkey",
                            " " + k_key + "\n", "--pam-service", "login", "--keys-file",
                            "/etc/security/karvel_keys-2.txt", "--pam-module-path",
                            "/lib/x86_64-linux-gnu/security/pam_ssh_agent_auth.so",
                            "--no-pam-unix-fallback", "--identity-agent="});
  EXPECT_EQ(full.run.config, "/c.toml");
  EXPECT_EQ(bootstrap_of(full),
            (BootstrapArgs{"web-1",
                           {" " + k_key + "\n"},
                           "login",
                           "/etc/security/karvel_keys-2.txt",
                           "/lib/x86_64-linux-gnu/security/pam_ssh_agent_auth.so",
                           true,
                           ""}));
}

// Every form of help ends parsing with status 0 and carries the matching help text in place of a
// parse result.
TEST(ProxyArgs, Help) {
  struct Case {
    const char* name;
    Argv argv;
    std::string expected;
  };
  const Case cases[] = {
      {"long help", {"--help"}, "SSH agent proxy requiring karveld approval"},
      {"short help", {"-h"}, "--remote-host-hint REMOTE_HOST_HINT"},
      {"help command", {"help"}, "bootstrap-remote"},
      {"subcommand help", {"bootstrap-remote", "--help"}, "RENDER-ONLY: this never connects"},
      {"help for a subcommand", {"help", "bootstrap-remote"}, "--identity-agent IDENTITY_AGENT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_proxy_command_line(c.argv);
    ASSERT_FALSE(got) << c.argv.front();
    EXPECT_EQ(got.error().status, 0);
    EXPECT_NE(got.error().text.find(c.expected), std::string::npos) << got.error().text;
  }
}

// Every usage error ends with status 2, names the problem and shows a usage line.
TEST(ProxyArgs, UsageErrors) {
  struct Case {
    const char* name;
    Argv argv;
    std::string message;
  };
  // -c and --config are one option, so using both counts as a repeat. A run option placed after
  // the subcommand is an error.
  const Case cases[] = {
      {"config twice", {"--config", "a", "--config", "b"}, "--config"},
      {"config in both spellings", {"-c", "a", "--config", "a"}, "--config"},
      {"flag twice", {"--ssh-auth-only", "--ssh-auth-only"}, "--ssh-auth-only"},
      {"flag with a value", {"--ssh-auth-only=true"}, "--ssh-auth-only: a flag takes no value"},
      {"option without its value", {"--config"}, "--config"},
      {"unknown option", {"--nope"}, "--nope"},
      {"unknown subcommand", {"frobnicate"}, "frobnicate"},
      {"help for an unknown subcommand", {"help", "frobnicate"}, "unknown subcommand: frobnicate"},
      {"bootstrap without a key", {"bootstrap-remote", "--host", "h"}, "--pubkey is required"},
      {"bootstrap without a host", {"bootstrap-remote", "--pubkey", k_key}, "--host is required"},
      {"run option after the subcommand", bootstrap({"--config", "/c.toml"}), "--config"},
      {"host twice", bootstrap({"--host", "again"}), "--host"},
      {"pam service twice", bootstrap({"--pam-service", "a", "--pam-service", "b"}),
       "--pam-service"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_proxy_command_line(c.argv);
    ASSERT_FALSE(got) << c.message;
    EXPECT_EQ(got.error().status, 2);
    // Each error text starts with "error: " and contains a usage line.
    EXPECT_TRUE(got.error().text.starts_with("error: ")) << got.error().text;
    EXPECT_NE(got.error().text.find(c.message), std::string::npos) << got.error().text;
    EXPECT_NE(got.error().text.find("Usage: karvel-ssh-agent"), std::string::npos);
  }
}

// Values that would change what the root script, the PAM stanza or the SSH client block does.
TEST(ProxyArgs, RefusesValuesTheOnboardingMaterialCannotCarry) {
  struct Case {
    const char* name;
    Argv extra;
    std::string message;
  };
  // The host cases add a second --host, yet expect the value error, so a bad value is reported
  // before the repeat. A key with a line break gets the line-break message rather than the
  // public-key one.
  const Case cases[] = {
      {"line break in the host",
       {"--host", "web\nProxyCommand sh"},
       "--host: \"web\\nProxyCommand sh\" holds a line break"},
      {"line break in the identity agent",
       {"--identity-agent", "/a.sock\r\n    ProxyCommand x"},
       "holds a line break"},
      {"line break in the key",
       {"--pubkey", k_key + "\nKARVEL_KEYS_EOF\nrm -rf /"},
       "holds a line break"},
      {"key not a key", {"--pubkey", "hello"}, "is not a single-line OpenSSH public key"},
      {"key only white space", {"--pubkey", " \n "}, "is not a single-line OpenSSH public key"},
      {"RSA key type",
       {"--pubkey", "ssh-rsa " + k_key.substr(12)},
       "is not a single-line OpenSSH public key"},
      {"key not base64",
       {"--pubkey", "ssh-ed25519 not-base64!"},
       "is not a single-line OpenSSH public key"},
      {"key with options",
       {"--pubkey", "from=\"*\" " + k_key},
       "is not a single-line OpenSSH public key"},
      {"semicolon in the pam service", {"--pam-service", "sudo;rm -rf /"}, "--pam-service"},
      {"dot-dot pam service", {"--pam-service", "../shadow"}, "holds a \"..\" component"},
      {"slash in the pam service", {"--pam-service", "su/do"}, "holds a \"/\""},
      {"empty pam service", {"--pam-service", ""}, "is empty"},
      {"dollar in the keys file",
       {"--keys-file", "/etc/$(id)"},
       "holds the character $, which the shell would interpret"},
      {"backquote in the keys file", {"--keys-file", "/etc/`id`"}, "holds the character `"},
      {"single quote in the keys file", {"--keys-file", "/etc/a'b"}, "holds the character '"},
      {"double quote in the keys file", {"--keys-file", "/etc/a\"b"}, "holds the character \""},
      {"backslash in the keys file", {"--keys-file", "/etc/a\\b"}, "holds the character \\"},
      {"space in the keys file", {"--keys-file", "/etc/a b"}, "holds a blank"},
      {"tab in the keys file", {"--keys-file", "/etc/a\tb"}, "holds a control character"},
      {"pipe in the keys file", {"--keys-file", "/etc/a|b"}, "holds the character |"},
      {"ampersand in the keys file", {"--keys-file", "/etc/a&b"}, "holds the character &"},
      {"less-than in the keys file", {"--keys-file", "/etc/a<b"}, "holds the character <"},
      {"greater-than in the keys file", {"--keys-file", "/etc/a>b"}, "holds the character >"},
      {"dot-dot keys file", {"--keys-file", "/etc/security/../passwd"}, "holds a \"..\" component"},
      {"tilde in the keys file", {"--keys-file", "~root/keys"}, "holds the character ~"},
      {"space in module path", {"--pam-module-path", "/lib/pam_x.so nullok"}, "--pam-module-path"},
      {"dot-dot module path", {"--pam-module-path", ".."}, "holds a \"..\" component"},
      {"host not UTF-8", {"--host", std::string("a\xff")}, "is not valid UTF-8"},
  };
  // Each case adds its values to a valid bootstrap command line, so only the added value can cause
  // the refusal.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_proxy_command_line(bootstrap(c.extra));
    ASSERT_FALSE(got) << c.message;
    EXPECT_EQ(got.error().status, 2);
    EXPECT_NE(got.error().text.find(c.message), std::string::npos) << got.error().text;
  }
}

}  // namespace
}  // namespace karvel::ssh_agent
