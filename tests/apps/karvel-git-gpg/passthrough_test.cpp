// Finding the program a pass-through would run, as execvp would, to refuse one that is
// karvel-git-gpg itself. (The exec itself is checked end to end in tests/blackbox/.)

#include "apps/karvel-git-gpg/passthrough.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "support/standin.hpp"

namespace karvel::git_gpg {
namespace {

class ResolveProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* path = std::getenv("PATH")) m_saved_path = path;
    for (const char* dir : {"a", "b", "c"}) std::filesystem::create_directory(m_dir.path() / dir);
  }
  void TearDown() override {
    if (m_saved_path) {
      ::setenv("PATH", m_saved_path->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }
  std::string file(const std::string& relative, mode_t mode) {
    const std::string path = (m_dir.path() / relative).string();
    std::ofstream(path) << "#!/bin/sh\n";
    ::chmod(path.c_str(), mode);
    return path;
  }
  std::string dir(const char* name) { return (m_dir.path() / name).string(); }

  karvel::testing::TempDir m_dir;
  std::optional<std::string> m_saved_path;
};

TEST_F(ResolveProgram, SearchesPathLikeExecvp) {
  file("a/tool", 0644);                                   // not executable: passed over
  std::filesystem::create_directory(dir("b") + "/tool");  // a directory: passed over
  const std::string found = file("c/tool", 0755);
  ::setenv("PATH", (dir("a") + ":" + dir("b") + ":" + dir("c")).c_str(), 1);
  EXPECT_EQ(resolve_program("tool"), found);
  EXPECT_EQ(resolve_program("missing"), std::nullopt);
  EXPECT_EQ(resolve_program(""), std::nullopt);
  // A name with a slash is taken as it stands, found or not.
  EXPECT_EQ(resolve_program("./tool"), "./tool");
  EXPECT_EQ(resolve_program("/nonexistent/gpg"), "/nonexistent/gpg");
}

TEST_F(ResolveProgram, EmptyPathEntryIsTheWorkingDirectory) {
  const std::string here = file("a/tool", 0755);
  const auto old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir("a"));
  ::setenv("PATH", (dir("b") + "::" + dir("c")).c_str(), 1);
  EXPECT_EQ(resolve_program("tool"), "./tool");
  std::filesystem::current_path(old_cwd);
}

TEST(IsThisProgram, ComparesTheFileNotTheName) {
  EXPECT_TRUE(is_this_program("/proc/self/exe"));
  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  EXPECT_TRUE(is_this_program(self));
  karvel::testing::TempDir dir;
  const auto link = dir.path() / "gpg";
  std::filesystem::create_symlink(self, link);
  EXPECT_TRUE(is_this_program(link.string()));
  EXPECT_FALSE(is_this_program("/bin/sh"));
  EXPECT_FALSE(is_this_program((dir.path() / "missing").string()));
}

}  // namespace
}  // namespace karvel::git_gpg
