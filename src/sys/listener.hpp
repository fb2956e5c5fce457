#pragma once
// Private listening sockets: only the effective user can reach them, from the moment they
// exist.

#include <expected>
#include <string>
#include <system_error>

#include "sys/unique_fd.hpp"

namespace karvel::sys {

enum class ListenErrc {
  no_parent,           // the path has no parent directory
  create_parent,       // the parent directory could not be created (system error)
  parent_not_private,  // parent not a directory of the effective user closed to others
  shared_directory,    // parent writable by group or others without the sticky bit
  refused_existing,    // the path is live, not a socket, or (when asked) not ours
  remove_stale,        // a stale socket could not be removed (system error)
  bind,                // address, socket, bind or listen failed (system error)
  secure,              // the bound socket could not be made or found private (system error)
};

struct ListenError {
  ListenErrc code;
  std::string path;
  std::error_code system;  // set for the kinds marked "system error"

  // One line for the log: "refusing to replace active or non-socket path {path}",
  // "cannot remove stale socket: {}", "failed to bind socket {path}: {}",
  // "cannot secure socket: {}", and the parent-directory texts.
  std::string message() const;
};

struct PrivateListenerOptions {
  // Creates a missing parent directory (mode 0777 less the umask) and requires the parent
  // to be a directory, not a link, owned by the effective user with no group or other bits.
  bool private_parent = false;
  // Refuses a parent directory that group or others can write unless it has the sticky
  // bit: anyone who can rename entries there could take the socket's place.
  bool refuse_shared_directory = true;
  // Replaces a stale socket only when the effective user owns it.
  bool replace_own_stale_only = false;
};

// Creates a non-blocking, close-on-exec Unix stream socket listening at path (a file-system
// path, or an abstract name after a leading NUL) with the largest backlog allowed. An
// existing path is refused when it is not a socket or a listener answers a probe connect;
// a stale socket is removed. The socket is bound under umask 0177, then its mode is set to
// 0600 without following links and the bound path is checked with lstat: a socket of the
// effective user with mode 0600. An abstract name has no file and fails at that step (secure,
// ENOENT). On failure the descriptor is closed; a socket file already bound stays.
[[nodiscard]] std::expected<UniqueFd, ListenError> listen_private(
    const std::string& path, const PrivateListenerOptions& options = {});

}  // namespace karvel::sys
