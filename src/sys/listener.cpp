/*
 * Creates Unix listening sockets that only the effective user can reach. listen_private first vets
 * the socket's parent directory through check_parent and clears the path through clear_path,
 * skipping both for abstract names. It then binds under a restrictive umask, listens, and confirms
 * with lstat that the bound path is a mode 0600 socket of the effective user. Each failure comes
 * back as a ListenError holding the kind, the path and any system error, and ListenError::message
 * words it for the log.
 */
#include "sys/listener.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>

#include "sys/connect.hpp"
#include "sys/unix_address.hpp"

namespace karvel::sys {
namespace {

// The default argument reads errno at the moment of the call, so it must come before any other
// call that could change errno.
std::error_code errno_code(int err = errno) {
  return {err, std::system_category()};
}

std::unexpected<ListenError> fail(ListenErrc code, const std::string& path,
                                  std::error_code system = {}) {
  return std::unexpected(ListenError{code, path, system});
}

// The directory the socket file goes into ("." for a bare name).
std::filesystem::path parent_of(const std::string& path) {
  // A bare name such as "sock" has an empty parent path, which becomes "." so it can be passed to
  // stat.
  auto parent = std::filesystem::path(path).parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

[[nodiscard]] std::expected<void, ListenError> check_parent(const std::string& path,
                                                            const PrivateListenerOptions& options) {
  if (options.private_parent) {
    const std::filesystem::path p(path);
    // Three paths are refused before any directory is created: "sock" has no parent path, "/" is
    // its own parent, and "/run/app/" has no file name.
    if (!p.has_parent_path() || p.parent_path() == p || !p.has_filename())
      return fail(ListenErrc::no_parent, path, std::make_error_code(std::errc::invalid_argument));
    std::error_code ec;
    std::filesystem::create_directories(p.parent_path(), ec);
    if (ec) return fail(ListenErrc::create_parent, path, ec);
    struct stat st {};
    // lstat does not follow links, so a symbolic link in the parent's place fails the S_ISDIR
    // test. Mode 0700 passes and 0750 fails.
    if (::lstat(p.parent_path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
      return fail(ListenErrc::parent_not_private, path);
    }
  }
  if (options.refuse_shared_directory) {
    struct stat st {};
    // stat follows links here, and a parent that cannot be examined is not refused. /tmp with mode
    // 1777 passes because it has the sticky bit, while 0777 is refused.
    if (::stat(parent_of(path).c_str(), &st) == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 &&
        (st.st_mode & S_ISVTX) == 0) {
      return fail(ListenErrc::shared_directory, path);
    }
  }
  return {};
}

// Refuses what must stay, removes a stale socket.
[[nodiscard]] std::expected<void, ListenError> clear_path(const std::string& path,
                                                          const PrivateListenerOptions& options) {
  struct stat st {};
  // When nothing can be found at the path, the call succeeds and bind reports any real problem.
  if (::lstat(path.c_str(), &st) != 0) return {};
  if (!S_ISSOCK(st.st_mode)) return fail(ListenErrc::refused_existing, path);
  if (options.replace_own_stale_only && st.st_uid != ::geteuid())
    return fail(ListenErrc::refused_existing, path);
  // A probe connect that succeeds means a listener still answers there, so the socket is live and
  // is kept.
  if (connect_unix_blocking(path)) return fail(ListenErrc::refused_existing, path);
  if (::unlink(path.c_str()) != 0) return fail(ListenErrc::remove_stale, path, errno_code());
  return {};
}

}  // namespace

std::string ListenError::message() const {
  switch (code) {
    case ListenErrc::no_parent:
      return "invalid input parameter";
    case ListenErrc::create_parent:
      return system.message();
    case ListenErrc::parent_not_private:
      return "Socket parent must be owned and private";
    case ListenErrc::shared_directory:
      return fmt::format(
          "refusing to listen at {}: its directory is writable by other users and not sticky",
          path);
    case ListenErrc::refused_existing:
      return fmt::format("refusing to replace active or non-socket path {}", path);
    case ListenErrc::remove_stale:
      return fmt::format("cannot remove stale socket: {}", system.message());
    case ListenErrc::bind:
      return fmt::format("failed to bind socket {}: {}", path, system.message());
    case ListenErrc::secure:
      return fmt::format("cannot secure socket: {}", system.message());
  }
  return "listener error";
}

std::expected<UniqueFd, ListenError> listen_private(const std::string& path,
                                                    const PrivateListenerOptions& options) {
  // An abstract name has no file, so there is no directory to check and no stale entry to remove.
  const bool abstract = is_abstract_socket_name(path);
  if (!abstract) {
    if (auto checked = check_parent(path, options); !checked)
      return std::unexpected(checked.error());
    if (auto cleared = clear_path(path, options); !cleared) return std::unexpected(cleared.error());
  }

  auto address = make_unix_address(path);
  if (!address) return fail(ListenErrc::bind, path, address.error());
  UniqueFd fd{::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
  if (!fd) return fail(ListenErrc::bind, path, errno_code());
  // Bound under a umask that leaves nothing to group and others, so the socket is never
  // reachable by them, not even before its mode is set.
  const mode_t old_mask = ::umask(0177);
  const int rc = ::bind(fd.get(), address->data(), address->length);
  // errno is saved before the umask is restored, so the error reported is the one bind set.
  const int bind_errno = errno;
  ::umask(old_mask);
  if (rc != 0) return fail(ListenErrc::bind, path, errno_code(bind_errno));
  // INT_MAX asks for the largest backlog, and the kernel lowers it to its own cap.
  if (::listen(fd.get(), INT_MAX) != 0) return fail(ListenErrc::bind, path, errno_code());

  // The umask made the socket 0600, unless a default ACL on the directory overrode it. The
  // mode is then set without following a symbolic link someone may have put in the socket's
  // place, and the path must be our own private socket in the end.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(ListenErrc::secure, path, errno_code());
  // The mode is changed only on our own socket that is not already 0600. Other cases go straight
  // to the checks below.
  if (S_ISSOCK(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 0777) != 0600) {
    if (::fchmodat(AT_FDCWD, path.c_str(), 0600, AT_SYMLINK_NOFOLLOW) != 0 ||
        ::lstat(path.c_str(), &st) != 0) {
      return fail(ListenErrc::secure, path, errno_code());
    }
  }
  // A link or other file found in place of the socket fails with ENOTSOCK, and a foreign owner or
  // wrong mode fails with EPERM.
  if (!S_ISSOCK(st.st_mode)) return fail(ListenErrc::secure, path, errno_code(ENOTSOCK));
  if (st.st_uid != ::geteuid() || (st.st_mode & 0777) != 0600)
    return fail(ListenErrc::secure, path, errno_code(EPERM));
  return fd;
}

}  // namespace karvel::sys
