// Applying a new configuration: the checks in their order, the files written (and put back
// when the configuration file cannot be written), the revision and the cancelled operations.

#include "manager/apply.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "manager/client_fragment.hpp"
#include "manager/config_writer.hpp"
#include "manager/manager.hpp"
#include "support/files.hpp"
#include "support/unified_config.hpp"
#include "sys/file.hpp"

namespace karvel::manager {
namespace {

// Tests Manager::apply_config against a real temporary directory. Helpers build a Manager from a
// configuration and an optional file path, apply a new configuration with an expected revision,
// and turn the outcome into "ok" or the exact error text. The cases check that a successful apply
// writes the rendered TOML with owner-only permissions, cancels operations begun earlier, raises
// the revision and notifies subscribers. They also check that every refusal leaves the revision,
// the configuration, the file and the fragment's directory untouched, and that a failed
// configuration write puts the client fragment back as it was.
UnifiedConfig base_config() {
  return karvel::testing::unreachable_unified_config();
}

// Reads at most 1 << 24 bytes (16 MiB) and gives nullopt on any read failure, so comparing the
// result with a string also checks that the file exists.
std::optional<std::string> slurp(const std::filesystem::path& path) {
  auto text = sys::read_file(path, 1 << 24);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// Creates or truncates the file in binary mode; a failed write is not reported.
void spit(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Loads a Manager through load_history; if loading fails, the error text is printed with the
// failed expectation.
Manager make(UnifiedConfig c, std::optional<std::filesystem::path> path) {
  auto m = Manager::load_history(std::move(c), std::move(path));
  EXPECT_TRUE(m) << m.error();
  return std::move(*m);
}

// Turns success into "ok" so that EXPECT_EQ can compare each refusal by its exact message.
std::string apply_error(Manager& m, UnifiedConfig c, std::uint64_t revision) {
  auto r = m.apply_config(std::move(c), revision);
  return r ? "ok" : r.error();
}

TEST(ApplyConfig, WritesTheFileCancelsWhatIsInFlightAndRaisesTheRevision) {
  testing::TempDir dir;
  const auto path = dir.path() / "agent.toml";
  spit(path, "# an old comment\n");
  Manager m = make(base_config(), path);
  // An operation begun before the apply. Its cancelled flag, and the commit that later fails, show
  // that applying cancels work in flight.
  auto op = m.begin_operation("SHA256:k", "ssh", "u@prod", std::string(64, 'a'), 0);
  ASSERT_TRUE(op);
  // Subscribed before applying. After one apply its value is 1, the same as the new revision.
  auto changes = m.subscribe();

  UnifiedConfig next = base_config();
  // The expected revision 0 matches the fresh manager, so the apply is accepted and the revision
  // goes from 0 to 1.
  EXPECT_EQ(apply_error(m, next, 0), "ok");
  EXPECT_EQ(m.revision(), 1u);
  EXPECT_EQ(changes.value(), 1u);
  EXPECT_TRUE(op->cancelled.value());
  EXPECT_FALSE(m.commit(op->id, 0));
  EXPECT_EQ(slurp(path), render_config_toml(next).value());
  // The mask keeps only the permission bits. The file must be owner read and write (0600), with no
  // bits for group or others.
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // Parsing the written text back gives the applied configuration, so the TOML that is written
  // round-trips.
  EXPECT_EQ(UnifiedConfig::from_toml_str(*slurp(path)).value(), next);

  // The same expected revision again: someone else applied in between.
  next.agent.native_agent = "/nonexistent/other-native.sock";
  // The revision is now 1, so an expected 0 is stale and refused. Passing 1 succeeds and the
  // revision becomes 2.
  EXPECT_EQ(apply_error(m, next, 0), "Policy changed; refresh the preview before applying");
  EXPECT_EQ(apply_error(m, next, 1), "ok");
  EXPECT_EQ(m.config(), next);
  EXPECT_EQ(m.revision(), 2u);
}

TEST(ApplyConfig, RefusalsChangeNothing) {
  testing::TempDir dir;
  const auto path = dir.path() / "agent.toml";
  spit(path, "old");
  UnifiedConfig start = base_config();
  // The fragment lives under a directory, sub, that does not exist yet. Any write of the fragment
  // would have to create sub, which the loop then checks for.
  start.agent.client_fragment = dir.path() / "sub" / "fragment";
  Manager m = make(start, path);

  struct Case {
    std::string name;
    UnifiedConfig config;
    std::string want;
  };
  std::vector<Case> cases;
  // Each case copies start and applies one edit, so exactly one field differs from a configuration
  // the manager already accepts.
  auto add = [&](std::string name, auto edit, std::string want) {
    UnifiedConfig c = start;
    edit(c);
    cases.push_back({std::move(name), std::move(c), std::move(want)});
  };
  add(
      "preference", [](UnifiedConfig& c) { c.agent.preference = "phone-last"; },
      "Unknown provider preference");
  // Even a path that differs only by a doubled slash counts as a socket change. The fragment path,
  // by contrast, is compared by components.
  add(
      "agent socket, same file",
      [](UnifiedConfig& c) { c.agent.socket_path = "/nonexistent//karvel/agent.sock"; },
      "Socket paths require an explicit service restart");
  add(
      "management socket", [](UnifiedConfig& c) { c.agent.management_socket = "/run/x.sock"; },
      "Socket paths require an explicit service restart");
  add(
      "fragment removed", [](UnifiedConfig& c) { c.agent.client_fragment.reset(); },
      "Client configuration location requires installation");
  add(
      "fragment moved", [&](UnifiedConfig& c) { c.agent.client_fragment = dir.path() / "other"; },
      "Client configuration location requires installation");
  // 70000 hint characters alone push the rendered text past 65536 bytes.
  add(
      "over 64 KiB",
      [](UnifiedConfig& c) { c.ssh_agent.remote_host_hint = std::string(70000, 'h'); },
      "Configuration exceeds 64 KiB");
  // Each refusal is tried with the current revision 0, so only the edit can cause it. The
  // revision, the configuration, the file text and the absent sub directory then show that nothing
  // was written.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(apply_error(m, c.config, 0), c.want);
    EXPECT_EQ(m.revision(), 0u);
    EXPECT_EQ(m.config(), start);
    EXPECT_EQ(slurp(path), "old");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "sub"));
  }
  // The revision is checked before the socket paths.
  EXPECT_EQ(apply_error(m, cases[1].config, 5),
            "Policy changed; refresh the preview before applying");
}

TEST(ApplyConfig, AFragmentPathWithANulIsNotWrittenCutShort) {
  testing::TempDir dir;
  const auto path = dir.path() / "agent.toml";
  spit(path, "old");
  UnifiedConfig start = base_config();
  // The string holds a NUL followed by ".d". A C-level call would see only the part before the
  // NUL, and that path is checked below to stay absent.
  start.agent.client_fragment = (dir.path() / "fragment").native() + std::string("\0.d", 3);
  Manager m = make(start, path);
  // The configuration is the one already loaded, so no other rule refuses it. The NUL check stops
  // it before any file is written.
  EXPECT_EQ(apply_error(m, start, 0), "paths must not contain interior null bytes");
  EXPECT_EQ(m.revision(), 0u);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "fragment"));
  EXPECT_EQ(slurp(path), "old");
}

TEST(ApplyConfig, FragmentPathsCompareByComponents) {
  // Repeated slashes, a trailing slash and "." segments do not make paths differ. A relative path
  // never equals an absolute one, and a leading "./" is not dropped.
  EXPECT_TRUE(same_path("/a/b", "/a//b"));
  EXPECT_TRUE(same_path("/a/b/", "/a/./b"));
  EXPECT_FALSE(same_path("/a/b", "a/b"));
  EXPECT_FALSE(same_path("/a/b", "/a/b/c"));
  EXPECT_FALSE(same_path("./a", "a"));

  testing::TempDir dir;
  UnifiedConfig start = base_config();
  start.agent.client_fragment = dir.path() / "fragment";
  // With no configuration path, the manager has no configuration file to write.
  Manager m = make(start, std::nullopt);
  UnifiedConfig next = start;
  // The new fragment path differs only by a doubled slash, so it is the same location and needs no
  // installation.
  next.agent.client_fragment = dir.path().string() + "//fragment";
  EXPECT_EQ(apply_error(m, next, 0), "ok");
  // Without a configuration path only the fragment is written.
  EXPECT_EQ(slurp(dir.path() / "fragment"), render_client_fragment(next));
  // The directory holds exactly one entry, the fragment, with no temporary or backup file left.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(ApplyConfig, TheTextMayBeExactly64KiB) {
  testing::TempDir dir;
  const auto path = dir.path() / "agent.toml";
  Manager m = make(base_config(), path);
  UnifiedConfig next = base_config();
  next.ssh_agent.remote_host_hint = "";
  // bare is the rendered size with an empty hint, so n hint characters give bare + n bytes. With
  // bare = 900, for example, 64637 characters give 65537 bytes (refused) and 64636 give exactly
  // 65536 (accepted).
  const std::size_t bare = render_config_toml(next).value().size();
  next.ssh_agent.remote_host_hint = std::string(65537 - bare, 'h');
  EXPECT_EQ(apply_error(m, next, 0), "Configuration exceeds 64 KiB");
  next.ssh_agent.remote_host_hint = std::string(65536 - bare, 'h');
  EXPECT_EQ(apply_error(m, next, 0), "ok");
  // The written file is exactly 65536 bytes, so the limit includes its own value.
  EXPECT_EQ(slurp(path)->size(), 65536u);
}

TEST(ApplyConfig, AFailedConfigurationWritePutsTheFragmentBack) {
  testing::TempDir dir;
  // The configuration file's directory does not exist, so its write fails.
  const auto path = dir.path() / "missing" / "agent.toml";
  const auto fragment = dir.path() / "fragment";
  UnifiedConfig start = base_config();
  start.agent.client_fragment = fragment;
  Manager m = make(start, path);
  UnifiedConfig next = start;
  // Adding an ssh host makes next differ from start, so there is something new to write.
  next.agent.ssh_hosts = {"prod"};

  // No fragment before: the one just written is removed again.
  EXPECT_EQ(apply_error(m, next, 0), "No such file or directory (os error 2)");
  EXPECT_FALSE(std::filesystem::exists(fragment));

  // An old fragment comes back byte for byte.
  spit(fragment, "# old fragment\n");
  EXPECT_EQ(apply_error(m, next, 0), "No such file or directory (os error 2)");
  EXPECT_EQ(slurp(fragment), "# old fragment\n");
  EXPECT_EQ(m.revision(), 0u);
  EXPECT_EQ(m.config(), start);
  // Only the fragment remains: the missing directory was not created and no temporary or backup
  // file was left.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(ApplyConfig, AnUnreadableOldFragmentStopsBeforeAnyWrite) {
  testing::TempDir dir;
  const auto path = dir.path() / "agent.toml";
  spit(path, "old");
  UnifiedConfig start = base_config();
  start.agent.client_fragment = dir.path() / "fragment";
  std::filesystem::create_directory(dir.path() / "fragment");  // a directory cannot be read
  Manager m = make(start, path);
  // Reading the old fragment, which is needed to put it back on failure, fails first. So the
  // configuration file keeps its old text.
  EXPECT_EQ(apply_error(m, start, 0), "Is a directory (os error 21)");
  EXPECT_EQ(slurp(path), "old");
}

}  // namespace
}  // namespace karvel::manager
