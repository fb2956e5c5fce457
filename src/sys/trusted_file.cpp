/*
 * Reads a whole file only if the opened descriptor's status shows that no one but the effective
 * user or root could have written it. The check runs on the same descriptor that is then read, and
 * a failed check gives untrusted_file_error.
 */
#include "sys/trusted_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "sys/unique_fd.hpp"

namespace karvel::sys {
namespace {

class UntrustedFileCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "karvel.trusted_file"; }
  std::string message(int) const override {
    return "must be owned by the user or root and not writable by group or others";
  }
};

}  // namespace

bool is_trusted_file(const struct stat& status) {
  // Example: mode 0644 owned by the effective uid passes; 0664 or 0646 fails whoever the owner is.
  const bool owned = status.st_uid == ::geteuid() || status.st_uid == 0;
  return owned && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::error_code untrusted_file_error() {
  // A function-local static category outlives every error_code that points at it; message ignores
  // the value, so any value reads the same.
  static const UntrustedFileCategory k_category;
  return {1, k_category};
}

std::expected<std::string, std::error_code> read_trusted_file(const std::filesystem::path& path,
                                                              std::size_t max_bytes,
                                                              OpenWait wait) {
  int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY;
  // O_NONBLOCK lets the open return at once where it could wait, as on a FIFO with no writer.
  if (wait == OpenWait::nonblocking) flags |= O_NONBLOCK;
  UniqueFd fd{::open(path.c_str(), flags)};
  if (!fd) return std::unexpected(std::error_code(errno, std::system_category()));
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0)
    return std::unexpected(std::error_code(errno, std::system_category()));
  if (!is_trusted_file(status)) return std::unexpected(untrusted_file_error());
  return read_to_end(fd.get(), max_bytes);
}

}  // namespace karvel::sys
