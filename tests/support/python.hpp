#pragma once
// Runs the Python scripts of tests/support/ that make reference bytes with python3-msgpack and
// python3-nacl. scripts/deps installs both, so a script that cannot run is a fault of the
// machine and fails the calling test instead of skipping it.

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/hex.hpp"
#include "support/files.hpp"

namespace karvel::testing {

// The standard output of /usr/bin/python3 tests/support/<script>, with standard input read
// from stdin_path when one is given. Adds a test failure when the script cannot be started
// or ends with another status than 0 (its error output goes to the test's).
inline std::string python_output(std::string_view script, const std::string& stdin_path = "") {
  std::string command = "/usr/bin/python3 " + (source_dir() / "tests/support" / script).string();
  if (!stdin_path.empty()) command += " < " + stdin_path;
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run " << command;
    return {};
  }
  std::string out;
  char buf[65536];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  const int status = ::pclose(pipe);
  if (status != 0) {
    ADD_FAILURE() << command << " failed (wait status " << status
                  << "); it needs /usr/bin/python3 with python3-msgpack and python3-nacl, "
                     "which scripts/deps installs";
  }
  return out;
}

// The "name hex" lines a script prints, as name -> bytes. A line that is not of that form
// adds a test failure.
inline std::map<std::string, base::Bytes> python_named_bytes(std::string_view script) {
  std::map<std::string, base::Bytes> out;
  const std::string text = python_output(script);
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + pos, end - pos);
    pos = end + 1;
    if (line.empty()) continue;
    const auto space = line.find(' ');
    std::optional<base::Bytes> bytes;
    if (space != std::string_view::npos) bytes = base::hex_decode(line.substr(space + 1));
    if (!bytes) {
      ADD_FAILURE() << script << " printed a line that is not \"name hex\": " << line;
      continue;
    }
    out[std::string(line.substr(0, space))] = std::move(*bytes);
  }
  return out;
}

}  // namespace karvel::testing
