// The [git_shim] table: defaults, value types, the array form, and the file and environment
// failures with their texts.

#include "apps/karvel-git-gpg/config.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "support/standin.hpp"

namespace karvel::git_gpg {
namespace {

// Exercises parse_git_shim_config, read_git_shim_config, config_error_text and
// load_git_shim_config on TOML text holding a [git_shim] table. The parse tests pass text straight
// in and check each field's default or set value, along with the error texts for refused
// documents. The ConfigFile fixture writes real files into a temporary directory so that read and
// load have real paths to work on. load_with sets the variable named by k_config_env, captures
// stderr around the load, then unsets it again. k_required holds only pubkey_ed25519 and
// fingerprint, the two keys every accepted document below sets.
constexpr std::string_view k_required = R"(pubkey_ed25519 = "KEY"
fingerprint = "FPR"
)";

// Places extra after the required keys so a test can add one key. Adding a required key a second
// time gives the duplicate key error checked in RefusedDocuments.
std::string with_table(std::string_view extra) {
  return "[git_shim]\n" + std::string(k_required) + std::string(extra);
}

// The whole struct is compared with a default-constructed GitShimConfig holding only the two
// required fields. Each default is then spelled out as well, so a changed default in GitShimConfig
// fails here.
TEST(GitShimConfig, OnlyTheRequiredKeysTakeEveryDefault) {
  const auto config = parse_git_shim_config(with_table(""));
  ASSERT_TRUE(config) << config.error();
  GitShimConfig want;
  want.pubkey_ed25519 = "KEY";
  want.fingerprint = "FPR";
  EXPECT_EQ(*config, want);
  EXPECT_EQ(config->karveld_socket, "/run/karvel/karveld.sock");
  EXPECT_EQ(config->real_gpg, "gpg");
  EXPECT_EQ(config->keygrip, "");
  EXPECT_EQ(config->hash_algo, "sha512");
  EXPECT_EQ(config->label, std::nullopt);
  EXPECT_FALSE(config->always_require_approval);
  EXPECT_EQ(config->timeout_secs, 120u);
}

// Root keys, other tables and unknown keys inside [git_shim] are all accepted. label = "" stays a
// present empty string rather than nullopt. timeout_secs = 0 is kept as 0, not replaced by 120.
TEST(GitShimConfig, EveryKeySetAndOthersIgnored) {
  const auto config = parse_git_shim_config(R"(
title = "other root keys are ignored"
[other]
x = 1
[git_shim]
karveld_socket = "/tmp/k.sock"
real_gpg = "/usr/bin/gpg2"
keygrip = "ABC"
pubkey_ed25519 = "KEY"
fingerprint = "FPR"
hash_algo = "sha256"
label = ""
always_require_approval = true
timeout_secs = 0
unknown = [1, 2]
)");
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->karveld_socket, "/tmp/k.sock");
  EXPECT_EQ(config->real_gpg, "/usr/bin/gpg2");
  EXPECT_EQ(config->keygrip, "ABC");
  EXPECT_EQ(config->hash_algo, "sha256");
  EXPECT_EQ(config->label, std::optional<std::string>(""));  // empty but present
  EXPECT_TRUE(config->always_require_approval);
  EXPECT_EQ(config->timeout_secs, 0u);
}

// The table may also be an inline table or an array read by position: socket, real gpg, keygrip,
// pubkey, fingerprint, hash_algo. Fields past the array's end take their defaults, as timeout_secs
// shows. A four-entry array, which stops before the fingerprint, is refused.
TEST(GitShimConfig, InlineTableAndArrayForms) {
  const auto inline_table =
      parse_git_shim_config(R"(git_shim = { pubkey_ed25519 = "K", fingerprint = "F" })");
  ASSERT_TRUE(inline_table) << inline_table.error();
  EXPECT_EQ(inline_table->fingerprint, "F");

  const auto array = parse_git_shim_config(R"(git_shim = ["/s", "gpg2", "", "K", "F", "8"])");
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->karveld_socket, "/s");
  EXPECT_EQ(array->real_gpg, "gpg2");
  EXPECT_EQ(array->pubkey_ed25519, "K");
  EXPECT_EQ(array->fingerprint, "F");
  EXPECT_EQ(array->hash_algo, "8");
  EXPECT_EQ(array->timeout_secs, 120u);

  EXPECT_FALSE(parse_git_shim_config(R"(git_shim = ["/s", "gpg2", "", "K"])"));
}

// Each case pairs a document with a piece of its error text. Matching with find instead of
// comparing whole texts leaves the surrounding wording free. The unclosed header has an empty
// piece, which find always matches, so that case only requires the parse to fail.
TEST(GitShimConfig, RefusedDocuments) {
  const std::pair<std::string, std::string> cases[] = {
      {"[other]\nx = 1\n", "missing field `git_shim`"},
      {"[git_shim]\nfingerprint = \"F\"\n", "missing field `pubkey_ed25519`"},
      {"[git_shim]\npubkey_ed25519 = \"K\"\n", "missing field `fingerprint`"},
      {"[git_shim]\nlabel = \"x\"\n", "missing field `pubkey_ed25519`"},
      {with_table("timeout_secs = -1\n"), "u32"},
      {with_table("timeout_secs = 4294967296\n"), "u32"},
      {with_table("timeout_secs = 120.0\n"), "floating point `120.0`"},
      {with_table("timeout_secs = \"120\"\n"), "string \"120\""},
      {with_table("keygrip = 5\n"), "integer `5`"},
      {with_table("always_require_approval = \"yes\"\n"), "a boolean"},
      {with_table("label = 1\n"), "a string"},
      {with_table("fingerprint = \"again\"\n"), "duplicate key"},
      {"git_shim = 5\n", "struct GitShimConfig"},
      {"[git_shim\n", ""},
  };
  for (const auto& [text, part] : cases) {
    const auto config = parse_git_shim_config(text);
    ASSERT_FALSE(config) << text;
    EXPECT_NE(config.error().find(part), std::string::npos) << text << "\n-> " << config.error();
  }
  // 4294967295, the largest u32, is accepted, bracketing the refused 4294967296.
  EXPECT_TRUE(parse_git_shim_config(with_table("timeout_secs = 4294967295\n")));
}

// Each test gets a fresh temporary directory. write streams text through a temporary ofstream in
// binary mode, so the bytes land unchanged and the file is closed before its path is returned.
class ConfigFile : public ::testing::Test {
 protected:
  std::string write(std::string_view name, std::string_view text) {
    const std::string path = (m_dir.path() / name).string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  karvel::testing::TempDir m_dir;
};

TEST_F(ConfigFile, ReadAndItsFailureTexts) {
  const auto good = read_git_shim_config(write("good.toml", with_table("")));
  ASSERT_TRUE(good);
  EXPECT_EQ(good->pubkey_ed25519, "KEY");

  const std::string missing = (m_dir.path() / "missing.toml").string();
  struct Case {
    const char* name;
    std::string path;
    GitShimConfigError::Kind kind;
    std::string text;
  };
  // Every read failure has Kind::Read, and its text appends the system message as "(os error N)".
  // An empty path leaves nothing between "file" and the colon. Invalid UTF-8 also fails as Read,
  // not Parse.
  const Case cases[] = {
      {"missing file", missing, GitShimConfigError::Kind::Read,
       "failed to read config file " + missing + ": No such file or directory (os error 2)"},
      {"empty path", "", GitShimConfigError::Kind::Read,
       "failed to read config file : No such file or directory (os error 2)"},
      {"directory", m_dir.path().string(), GitShimConfigError::Kind::Read,
       "failed to read config file " + m_dir.path().string() + ": Is a directory (os error 21)"},
      {"not UTF-8", write("latin1.toml", "[git_shim]\nlabel = \"caf\xe9\"\n"),
       GitShimConfigError::Kind::Read,
       "failed to read config file " + (m_dir.path() / "latin1.toml").string() +
           ": stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto config = read_git_shim_config(c.path);
    ASSERT_FALSE(config) << c.path;
    EXPECT_EQ(config.error().kind, c.kind);
    EXPECT_EQ(config_error_text(config.error()), c.text);
  }

  // A file that reads but fails to parse has Kind::Parse. Its text puts the parser's own message
  // after "failed to parse config: ".
  const auto parse = read_git_shim_config(write("bad.toml", "[other]\n"));
  ASSERT_FALSE(parse);
  EXPECT_EQ(parse.error().kind, GitShimConfigError::Kind::Parse);
  EXPECT_TRUE(config_error_text(parse.error()).starts_with("failed to parse config: "));
  EXPECT_NE(config_error_text(parse.error()).find("missing field `git_shim`"), std::string::npos);
}

// Runs load_git_shim_config with the variable set to value (or unset) and returns what it
// returned and what it wrote on stderr.
std::pair<std::optional<GitShimConfig>, std::string> load_with(const char* value) {
  // Both branches run on every call, so each call is independent of what the previous one left
  // set.
  if (value) {
    ::setenv(k_config_env, value, 1);
  } else {
    ::unsetenv(k_config_env);
  }
  ::testing::internal::CaptureStderr();
  // Capture wraps only the load, so stderr holds exactly what load_git_shim_config printed.
  auto config = load_git_shim_config();
  std::string err = ::testing::internal::GetCapturedStderr();
  ::unsetenv(k_config_env);
  return {std::move(config), std::move(err)};
}

// An unset variable, or one whose value is not valid UTF-8, gives nullopt and prints nothing. An
// empty value is taken as a path, and its read failure is printed on one line after the program
// name and the path. A parse failure prints the same prefix followed by the parse text, ending in
// a line feed.
TEST_F(ConfigFile, LoadFromTheEnvironment) {
  const auto [unset, unset_err] = load_with(nullptr);
  EXPECT_FALSE(unset);
  EXPECT_EQ(unset_err, "");

  const auto [not_utf8, not_utf8_err] = load_with("/tmp/\xff.toml");
  EXPECT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8_err, "");

  const auto [empty, empty_err] = load_with("");
  EXPECT_FALSE(empty);
  EXPECT_EQ(empty_err,
            "karvel-git-gpg: failed to load config : failed to read config file : No such file "
            "or directory (os error 2)\n");

  const std::string path = write("c.toml", with_table("hash_algo = \"8\"\n"));
  const auto [loaded, loaded_err] = load_with(path.c_str());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->hash_algo, "8");
  EXPECT_EQ(loaded_err, "");

  const std::string bad = write("bad.toml", "[git_shim]\n");
  const auto [failed, failed_err] = load_with(bad.c_str());
  EXPECT_FALSE(failed);
  EXPECT_TRUE(failed_err.starts_with("karvel-git-gpg: failed to load config " + bad +
                                     ": failed to parse config: "))
      << failed_err;
  EXPECT_TRUE(failed_err.ends_with("\n"));
}

}  // namespace
}  // namespace karvel::git_gpg
