/*
 * Tests loading the agent's settings from TOML. ConfigFile::from_toml_str maps the ssh_agent table
 * into a Config, whether it is written as a table, an inline table or a positional array, and
 * reports refusals with fixed message wording. load_config_file separates read failures from parse
 * failures. build_signing_policy turns a loaded destination into a host-key pin. parse_text and
 * the ConfigLoad fixture reduce each check to a message or a written file path.
 */
#include "sshagent/config.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "sshagent/signing_policy.hpp"
#include "support/files.hpp"

namespace karvel::sshagent {
namespace {

// The Parse text of a document, or "ok".
std::string parse_text(std::string_view toml) {
  // Returns the bare message rather than the display form, so cases can compare the exact refusal
  // text.
  auto f = ConfigFile::from_toml_str(toml);
  return f ? std::string("ok") : f.error().message;
}

// The table and inline-table spellings must give the same Config. Unset keys take a
// default-constructed Config's values, including the karveld socket path and a 120-second remote
// sign timeout.
TEST(ConfigFile, MinimalTableTakesTheDefaults) {
  for (std::string_view doc : {"[ssh_agent]\nsocket_path = \"/tmp/a.sock\"\n",
                               "ssh_agent = { socket_path = \"/tmp/a.sock\" }\n"}) {
    auto f = ConfigFile::from_toml_str(doc);
    ASSERT_TRUE(f) << f.error().display();
    Config want;
    want.socket_path = "/tmp/a.sock";
    EXPECT_EQ(f->ssh_agent, want) << doc;
    EXPECT_EQ(f->ssh_agent.karveld_socket, "/run/karvel/karveld.sock");
    EXPECT_EQ(f->ssh_agent.remote_sign_timeout_secs, 120u);
  }
  EXPECT_EQ(default_karveld_socket(), "/run/karvel/karveld.sock");
}

TEST(ConfigFile, ReadsEveryKey) {
  // Keys and tables outside ssh_agent are ignored rather than refused, and so are an unknown key
  // inside ssh_agent and an unknown field inside a destination. The timeout accepts the full u32
  // range. A remote key may omit label, which becomes nullopt.
  auto f = ConfigFile::from_toml_str(R"(
unrelated = 1
[other]
x = "y"
[ssh_agent]
socket_path = "/run/user/1000/karvel-ssh.sock"
backing_agent = "/tmp/agent.sock"
karveld_socket = "/tmp/karveld.sock"
always_require_approval = true
ssh_auth_only = true
agentauth_only = false
allowed_key_fingerprints = ["SHA256:a", "SHA256:b"]
standalone_keys = ["/k/one"]
remote_sign_timeout_secs = 4294967295
wait_until_decided = true
remote_host_hint = "build-01"
misspelt_key = { anything = [1, "two"] }
destination = { host_pubkey = "ssh-ed25519 AAAA", remote_user = "deploy", label = "prod", extra = 5 }
[[ssh_agent.destinations]]
host_pubkey = "ssh-ed25519 BBBB"
remote_user = "git"
label = "forge"
[[ssh_agent.remote_keys]]
pubkey = "ssh-ed25519 CCCC phone"
label = "Phone"
[[ssh_agent.remote_keys]]
pubkey = "ssh-ed25519 DDDD"
)");
  ASSERT_TRUE(f) << f.error().display();
  const Config& c = f->ssh_agent;
  EXPECT_EQ(c.backing_agent, "/tmp/agent.sock");
  EXPECT_EQ(c.karveld_socket, "/tmp/karveld.sock");
  EXPECT_TRUE(c.always_require_approval && c.ssh_auth_only && c.wait_until_decided);
  EXPECT_FALSE(c.agentauth_only);
  EXPECT_EQ(c.allowed_key_fingerprints, (std::vector<std::string>{"SHA256:a", "SHA256:b"}));
  EXPECT_EQ(c.standalone_keys, (std::vector<std::filesystem::path>{"/k/one"}));
  EXPECT_EQ(c.remote_sign_timeout_secs, 4294967295u);
  EXPECT_EQ(c.remote_host_hint, "build-01");
  EXPECT_EQ(c.destination, (DestinationConfig{"ssh-ed25519 AAAA", "deploy", "prod"}));
  EXPECT_EQ(c.destinations, (std::vector<DestinationConfig>{{"ssh-ed25519 BBBB", "git", "forge"}}));
  const std::vector<RemoteKeyConfig> keys{{"ssh-ed25519 CCCC phone", "Phone"},
                                          {"ssh-ed25519 DDDD", std::nullopt}};
  EXPECT_EQ(c.remote_keys, keys);

  // The same list written inline.
  auto inline_keys = ConfigFile::from_toml_str(R"([ssh_agent]
socket_path = ""
remote_keys = [{ pubkey = "ssh-ed25519 CCCC phone", label = "Phone" }, { pubkey = "ssh-ed25519 DDDD" }]
)");
  // An inline array of tables gives the same remote_keys, and an empty socket_path is accepted.
  ASSERT_TRUE(inline_keys) << inline_keys.error().display();
  EXPECT_EQ(inline_keys->ssh_agent.remote_keys, keys);
  EXPECT_EQ(inline_keys->ssh_agent.socket_path, "");
}

// socket_path is the one required Config key; a destination needs host_pubkey and remote_user, and
// a remote key needs pubkey. Types are strict: a string, a float or an out-of-range integer for
// the timeout is refused, not converted. The message names the offending value and the expected
// type.
TEST(ConfigFile, RefusalsNameTheProblem) {
  struct Case {
    std::string doc;
    std::string message;
  };
  const std::string head = "[ssh_agent]\nsocket_path = \"/s\"\n";
  const Case cases[] = {
      {"[other]\nsocket_path = \"/s\"\n", "missing field `ssh_agent`"},
      {"[ssh_agent]\nbacking_agent = \"/b\"\n", "missing field `socket_path`"},
      {head + "remote_sign_timeout_secs = -1\n", "invalid value: integer `-1`, expected u32"},
      {head + "remote_sign_timeout_secs = 4294967296\n",
       "invalid value: integer `4294967296`, expected u32"},
      {head + "remote_sign_timeout_secs = \"120\"\n", "invalid type: string \"120\", expected u32"},
      {head + "remote_sign_timeout_secs = 120.0\n",
       "invalid type: floating point `120.0`, expected u32"},
      {head + "always_require_approval = \"true\"\n",
       "invalid type: string \"true\", expected a boolean"},
      {head + "allowed_key_fingerprints = \"SHA256:x\"\n",
       "invalid type: string \"SHA256:x\", expected a sequence"},
      {head + "[ssh_agent.destination]\nhost_pubkey = \"k\"\nlabel = \"l\"\n",
       "missing field `remote_user`"},
      {head + "[ssh_agent.destination]\n", "missing field `host_pubkey`"},
      {head + "[[ssh_agent.remote_keys]]\nlabel = \"x\"\n", "missing field `pubkey`"},
      {head + "destination = \"prod\"\n",
       "invalid type: string \"prod\", expected struct DestinationConfig"},
      {"ssh_agent = [\"/s\"]\n", "invalid length 1, expected struct Config with 14 elements"},
      {head + "standalone_keys = [1]\n", "invalid type: integer `1`, expected path string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    EXPECT_EQ(parse_text(c.doc), c.message);
  }
}

// An array lists a struct's fields in order. Two elements fill socket_path and backing_agent. A
// three-element destination fills host_pubkey, remote_user and label, while one with only two
// elements is refused. A one-element remote key leaves label unset.
TEST(ConfigFile, PositionalForms) {
  auto f = ConfigFile::from_toml_str("ssh_agent = [\"/s\", \"/b\"]\n");
  ASSERT_TRUE(f) << f.error().display();
  Config want;
  want.socket_path = "/s";
  want.backing_agent = "/b";
  EXPECT_EQ(f->ssh_agent, want);

  auto d = ConfigFile::from_toml_str(
      "[ssh_agent]\nsocket_path = \"/s\"\ndestination = [\"ssh-ed25519 K\", \"u\", \"l\"]\n"
      "remote_keys = [[\"ssh-ed25519 R\"]]\n");
  ASSERT_TRUE(d) << d.error().display();
  EXPECT_EQ(d->ssh_agent.destination, (DestinationConfig{"ssh-ed25519 K", "u", "l"}));
  EXPECT_EQ(d->ssh_agent.remote_keys,
            (std::vector<RemoteKeyConfig>{{"ssh-ed25519 R", std::nullopt}}));
  EXPECT_EQ(parse_text("[ssh_agent]\nsocket_path = \"/s\"\ndestination = [\"k\", \"u\"]\n"),
            "invalid length 2, expected struct DestinationConfig with 3 elements");
}

// tmp is declared before dir, so members initialise in that order and dir binds to the path of an
// already constructed TempDir.
class ConfigLoad : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  const std::filesystem::path& dir = tmp.path();
  // Binary mode lets bytes such as the Latin-1 0xE9 reach disk unchanged. The path comes back as a
  // string for load_config_file.
  std::string write(const char* name, std::string_view text) {
    const auto p = dir / name;
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
};

// A missing file and a directory are Read errors, with the system error text after the path. A
// file that is not valid UTF-8 also fails at the read stage, before any TOML parsing. A syntax
// error and a duplicate key are Parse errors, and the syntax message names the line.
TEST_F(ConfigLoad, ReadsTheFileOrSaysWhyNot) {
  auto ok = load_config_file(write("ok.toml", "[ssh_agent]\nsocket_path = \"/s\"\n"));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->socket_path, "/s");

  const std::string missing = (dir / "missing.toml").string();
  auto r = load_config_file(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ConfigError::Kind::Read);
  EXPECT_EQ(r.error().message(),
            "failed to read config file " + missing + ": No such file or directory");

  r = load_config_file(dir.string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to read config file " + dir.string() + ": Is a directory");

  const std::string latin1 = write("latin1.toml", "# caf\xe9\n");
  r = load_config_file(latin1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ConfigError::Kind::Read);
  EXPECT_TRUE(r.error().message().starts_with("failed to read config file " + latin1 + ": "));

  r = load_config_file(write("syntax.toml", "[ssh_agent]\nsocket_path = \n"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ConfigError::Kind::Parse);
  EXPECT_TRUE(r.error().message().starts_with("failed to parse config: ")) << r.error().message();
  EXPECT_NE(r.error().message().find("line 2"), std::string::npos) << r.error().message();

  r = load_config_file(
      write("dup.toml", "[ssh_agent]\nsocket_path = \"/a\"\nsocket_path = \"/b\"\n"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ConfigError::Kind::Parse);
}

TEST_F(ConfigLoad, FileToSigningPolicy) {
  // A pinned destination with an OpenSSH host key line, loaded and turned into its pin.
  std::ifstream key(std::string(KARVEL_SOURCE_DIR) + "/tests/sshagent/fixtures/host_key.pub");
  // Only the fixture's first line is read, and it is embedded verbatim as host_pubkey.
  std::string host_line;
  std::getline(key, host_line);
  auto c = load_config_file(write("pins.toml",
                                  "[ssh_agent]\nsocket_path = \"/s\"\n[ssh_agent.destination]\n"
                                  "host_pubkey = \"" +
                                      host_line +
                                      "\"\nremote_user = \"root\"\n"
                                      "label = \"capture\"\n"));
  ASSERT_TRUE(c) << c.error().message();
  // The single pin keeps the destination's label, and host_key_blob holds the decoded key bytes,
  // 51 for this fixture, rather than the text line.
  auto pins = build_signing_policy(*c);
  ASSERT_TRUE(pins) << pins.error().message();
  ASSERT_EQ(pins->size(), 1u);
  EXPECT_EQ(pins->front().host_key_blob.size(), 51u);
  EXPECT_EQ(pins->front().label, "capture");
}

}  // namespace
}  // namespace karvel::sshagent
