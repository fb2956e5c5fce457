/*
 * Descriptor helpers for bounded reads, complete writes and an atomic private-file write.
 * write_private_file creates a uniquely named sibling with an exclusive create, writes it fully
 * through write_all, syncs it and renames it over the target. Readers of the target therefore see
 * either the old contents or the new ones, never a partial write. Failures carry the system error,
 * write_zero_error when a write makes no progress, or file_too_large when a read passes its cap.
 */
#include "sys/file.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/uuid.hpp"
#include "sys/unique_fd.hpp"

namespace karvel::sys {
namespace {

std::error_code errno_code(int err = errno) {
  return {err, std::system_category()};
}

class WriteZeroCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "karvel.write"; }
  std::string message(int) const override { return "failed to write whole buffer"; }
};

// A version 7 UUID: Unix milliseconds, then random bits. Uniqueness of the temporary name is
// enforced by the exclusive create; the UUID only makes collisions unlikely.
base::Uuid fresh_uuid_v7() {
  base::Uuid id;
  std::size_t have = 0;
  while (have < id.bytes.size()) {
    const ssize_t n = ::getrandom(id.bytes.data() + have, id.bytes.size() - have, 0);
    if (n > 0) have += static_cast<std::size_t>(n);
    // getrandom only fails before the pool is ready (it then blocks) or on EINTR.
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // Bytes 0 to 5 take the low 48 bits of the millisecond count big-endian: i = 0 shifts by 40 and
  // i = 5 by 0.
  for (int i = 0; i < 6; ++i) id.bytes[i] = static_cast<std::uint8_t>(ms >> (40 - 8 * i));
  // The top nibble of byte 6 becomes 7, the version, and the top two bits of byte 8 become 10, the
  // variant.
  id.bytes[6] = static_cast<std::uint8_t>(0x70 | (id.bytes[6] & 0x0f));
  id.bytes[8] = static_cast<std::uint8_t>(0x80 | (id.bytes[8] & 0x3f));
  return id;
}

}  // namespace

std::error_code write_zero_error() {
  static const WriteZeroCategory k_category;
  // A single static category instance is used, so codes from different calls compare equal.
  return {1, k_category};
}

std::expected<std::string, std::error_code> read_to_end(int fd, std::size_t max_bytes) {
  std::string out;
  char buffer[16384];
  for (;;) {
    // Never more than one byte past the cap, so an endless stream costs nothing.
    const std::size_t want = std::min(sizeof buffer, max_bytes + 1 - out.size());
    const ssize_t n = ::read(fd, buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_code());
    }
    // End of input: a file of exactly max_bytes bytes succeeds.
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
    if (out.size() > max_bytes)
      return std::unexpected(std::make_error_code(std::errc::file_too_large));
  }
  return out;
}

std::expected<void, std::error_code> write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno_code());
    // A zero-byte write would repeat forever, so it ends the loop with its own error.
    if (n == 0) return std::unexpected(write_zero_error());
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, std::error_code> write_all(int fd, std::string_view text) {
  return write_all(fd, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path,
                                                      std::size_t max_bytes, OpenWait wait) {
  int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY;
  // Lets an open that would otherwise wait, such as a FIFO with no writer, return at once.
  if (wait == OpenWait::nonblocking) flags |= O_NONBLOCK;
  UniqueFd fd{::open(path.c_str(), flags)};
  if (!fd) return std::unexpected(errno_code());
  return read_to_end(fd.get(), max_bytes);
}

std::filesystem::path private_temporary_path(const std::filesystem::path& target) {
  auto temporary = target;
  // The target's extension is replaced, so "dir/keys.json" becomes "dir/keys.tmp-<uuid>" in the
  // same directory, and the later rename stays within one directory.
  temporary.replace_extension("tmp-" + fresh_uuid_v7().to_string());
  return temporary;
}

std::expected<void, std::error_code> write_private_file(const std::filesystem::path& target,
                                                        std::span<const std::uint8_t> bytes) {
  const auto temporary = private_temporary_path(target);
  UniqueFd fd{
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600)};
  if (!fd) return std::unexpected(errno_code());
  // Every failure after the create removes the temporary file, so no stray file is left behind.
  const auto fail = [&](std::error_code error) {
    ::unlink(temporary.c_str());
    return std::unexpected(error);
  };
  if (auto written = write_all(fd.get(), bytes); !written) return fail(written.error());
  // The data is synced before the rename so the target name never points at contents not yet
  // written to disk.
  if (::fsync(fd.get()) != 0) return fail(errno_code());
  if (::rename(temporary.c_str(), target.c_str()) != 0) return fail(errno_code());
  return {};
}

}  // namespace karvel::sys
