/*
 * Reads the configuration file at start-up: opens it without blocking, checks its type, owner and
 * mode, reads past the size limit, checks UTF-8, then reads the TOML. Each failure returns as
 * message text.
 */
#include "manager/config_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/utf8.hpp"
#include "manager/private_socket.hpp"
#include "sys/os_error.hpp"
#include "sys/unique_fd.hpp"

namespace karvel::manager {
namespace {

std::unexpected<std::string> os_failure(int err) {
  return std::unexpected(sys::os_error_text(std::error_code(err, std::system_category())));
}

}  // namespace

std::expected<UnifiedConfig, std::string> load_config_file(const std::filesystem::path& path) {
  // Non-blocking, so a FIFO in the file's place cannot hold start-up; the status check
  // below refuses it.
  sys::UniqueFd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
  if (!fd) return os_failure(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return os_failure(errno);
  // The 022 mask tests the group-write and other-write bits; if either is set, the file is
  // refused.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0)
    return std::unexpected("Configuration must be an owned regular file, not writable by others");

  std::string text;
  // One byte past the limit is requested so that an oversized file can be told apart from one
  // exactly at the limit. For example, 65537 bytes read means the file is too large.
  text.resize(k_max_config_bytes + 1);
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0) {
      // A read interrupted by a signal is retried instead of failing.
      if (errno == EINTR) continue;
      return os_failure(errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  fd.reset();
  // UTF-8 is checked before size, so an oversized file that is also not UTF-8 reports the UTF-8
  // error.
  if (!base::is_utf8(base::as_bytes(text)))
    return std::unexpected("stream did not contain valid UTF-8");
  if (text.size() > k_max_config_bytes) return std::unexpected("Configuration exceeds 64 KiB");

  auto config = UnifiedConfig::from_toml_str(text);
  if (!config) return std::unexpected(config.error().display());
  return std::move(*config);
}

}  // namespace karvel::manager
