#pragma once
// The credentials of the process at the other end of a connected Unix socket.

#include <sys/types.h>

#include <expected>
#include <system_error>

namespace karvel::sys {

// As the kernel recorded them when the peer connected (or listened).
struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

// SO_PEERCRED of the socket fd. Fails with the system error (ENOTSOCK, ENOTCONN, ...).
[[nodiscard]] std::expected<PeerCredentials, std::error_code> peer_credentials(int fd);

}  // namespace karvel::sys
