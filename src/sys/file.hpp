#pragma once
// Whole-file reads with a size cap, and atomic replacement of private files.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace karvel::sys {

enum class OpenWait {
  blocking,     // an ordinary open: a FIFO waits for its writer
  nonblocking,  // O_NONBLOCK: a FIFO or device in a file's place cannot hold the caller up
};

// Reads what fd gives until its end (a pipe's writer closing it, say). Fails with the system
// error of read, or file_too_large when there is more than max_bytes (at most max_bytes + 1
// bytes are ever read).
[[nodiscard]] std::expected<std::string, std::error_code> read_to_end(int fd,
                                                                      std::size_t max_bytes);

// Writes all of bytes to fd, blocking as long as it takes; an interrupted write is resumed.
// Fails with the system error of write, or write_zero_error() when a write accepts no byte.
[[nodiscard]] std::expected<void, std::error_code> write_all(int fd,
                                                             std::span<const std::uint8_t> bytes);
[[nodiscard]] std::expected<void, std::error_code> write_all(int fd, std::string_view text);

// Reads the whole file at path, close-on-exec and without becoming the controlling terminal.
// Fails with the system error of open, or as read_to_end does.
[[nodiscard]] std::expected<std::string, std::error_code> read_file(
    const std::filesystem::path& path, std::size_t max_bytes, OpenWait wait = OpenWait::blocking);

// The temporary path write_private_file uses for target: the target's extension replaced
// by "tmp-" and a fresh version 7 UUID, in the target's directory.
std::filesystem::path private_temporary_path(const std::filesystem::path& target);

// Replaces the file at target with bytes, atomically: a temporary file beside it is created
// exclusively with mode 0600, written whole, fsynced and renamed over target, which then has
// mode 0600 and the effective user as owner. On failure the temporary file is removed, the
// old target stays, and the system error comes back (write_zero when a write accepts no
// byte).
[[nodiscard]] std::expected<void, std::error_code> write_private_file(
    const std::filesystem::path& target, std::span<const std::uint8_t> bytes);

// The error of a write that accepted no byte: "failed to write whole buffer".
std::error_code write_zero_error();

}  // namespace karvel::sys
