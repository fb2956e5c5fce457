#pragma once
// karvel-agent's listening sockets: reachable by the effective user alone.

#include <expected>
#include <string>
#include <system_error>

#include "sys/unique_fd.hpp"

namespace karvel::manager {

// A non-blocking, close-on-exec listening Unix socket at path (absolute), mode 0600. The
// parent directory is created when missing and must then be a directory (not a link) of
// the effective user closed to group and others; an existing path is replaced only when it
// is a dead socket of the effective user. Errors: "invalid input parameter" (no parent),
// "Socket parent must be owned and private", "Refusing to replace active or non-socket
// path", "path must be shorter than SUN_LEN", "paths must not contain interior null bytes",
// or the system's error text.
[[nodiscard]] std::expected<sys::UniqueFd, std::string> bind_private_socket(
    const std::string& path);

}  // namespace karvel::manager
