#pragma once
// Files for tests: the source tree, and private temporary directories.

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace karvel::testing {

inline std::filesystem::path source_dir() {
  const char* dir = std::getenv("KARVEL_SOURCE_DIR");
#ifdef KARVEL_SOURCE_DIR
  if (!dir) dir = KARVEL_SOURCE_DIR;
#endif
  if (!dir) throw std::runtime_error("KARVEL_SOURCE_DIR is not set");
  return dir;
}

// A fresh private temp directory, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "karvel-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    m_path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return m_path; }

 private:
  std::filesystem::path m_path;
};

}  // namespace karvel::testing
