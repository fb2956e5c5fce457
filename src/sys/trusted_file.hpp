#pragma once
// Reading a file whose contents are trusted, such as a configuration that names the socket
// whose answers count: only a file that no other user could have written is read.

#include <sys/stat.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

#include "sys/file.hpp"

namespace karvel::sys {

// Whether a file of this status could only have been written by the effective user or root:
// it is owned by one of them and grants write permission neither to its group nor to others.
// Read permission for others plays no part.
bool is_trusted_file(const struct stat& status);

// The error of read_trusted_file for any other file: "must be owned by the user or root and
// not writable by group or others".
std::error_code untrusted_file_error();

// Reads the whole file at path as read_file does, after checking the status of the opened
// file (not of the path, so a file swapped in after the check is not read). Fails with
// untrusted_file_error(), the system error of open or fstat, or as read_to_end does.
[[nodiscard]] std::expected<std::string, std::error_code> read_trusted_file(
    const std::filesystem::path& path, std::size_t max_bytes, OpenWait wait = OpenWait::blocking);

}  // namespace karvel::sys
