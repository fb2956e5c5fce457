// Reading a file only when no other user could have written it.

#include "sys/trusted_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "support/files.hpp"

namespace karvel::sys {
namespace {

using testing::TempDir;

// A file is read only when it is owned by the running user and has no group or other write bit;
// every other case gives untrusted_file_error.
TEST(ReadTrustedFile, OwnerAndWritePermissionsDecide) {
  TempDir dir;
  const auto path = dir.path() / "config.toml";
  std::ofstream(path) << "[table]\n";
  // Another user than the one running the test, when it may hand the file over.
  const bool can_chown = ::geteuid() == 0;
  struct Case {
    const char* name;
    mode_t mode;
    bool foreign_owner;
    bool read;
  };
  const Case cases[] = {
      {"private", 0600, false, true},
      {"readable by all", 0644, false, true},
      {"read-only", 0400, false, true},
      {"group-writable", 0620, false, false},
      {"writable by others", 0602, false, false},
      {"writable by all", 0666, false, false},
      {"another user's, read-only for others", 0644, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.foreign_owner && !can_chown) continue;
    // Ownership is reset on every case; -1 leaves the group unchanged.
    ASSERT_EQ(::chown(path.c_str(), c.foreign_owner ? 65534 : ::geteuid(), -1), 0);
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    auto text = read_trusted_file(path, 1024);
    if (c.read) {
      ASSERT_TRUE(text) << text.error().message();
      EXPECT_EQ(*text, "[table]\n");
    } else {
      ASSERT_FALSE(text);
      EXPECT_EQ(text.error(), untrusted_file_error());
      EXPECT_EQ(text.error().message(),
                "must be owned by the user or root and not writable by group or others");
    }
  }
}

// The target's mode decides, so a 0666 target is refused through the link and a 0600 one is read.
TEST(ReadTrustedFile, StatusOfTheFileNotOfTheLink) {
  TempDir dir;
  const auto target = dir.path() / "shared.toml";
  std::ofstream(target) << "x";
  ASSERT_EQ(::chmod(target.c_str(), 0666), 0);
  const auto link = dir.path() / "link.toml";
  std::filesystem::create_symlink(target, link);  // a link's own mode is 0777
  EXPECT_EQ(read_trusted_file(link, 10).error(), untrusted_file_error());
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  EXPECT_EQ(read_trusted_file(link, 10).value(), "x");
  // Errors of the read itself are the system's.
  EXPECT_EQ(read_trusted_file(dir.path() / "none", 10).error(),
            std::error_code(ENOENT, std::system_category()));
  EXPECT_EQ(read_trusted_file(dir.path(), 10).error(),
            std::error_code(EISDIR, std::system_category()));
}

}  // namespace
}  // namespace karvel::sys
