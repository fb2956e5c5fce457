/*
 * Reads the kernel-recorded pid, uid and gid of a Unix socket's peer through SO_PEERCRED.
 */
#include "sys/peer.hpp"

#include <sys/socket.h>

#include <cerrno>

namespace karvel::sys {

std::expected<PeerCredentials, std::error_code> peer_credentials(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    return std::unexpected(std::error_code(errno, std::system_category()));
  // A length other than the full ucred means the record was not filled, so it is refused.
  if (len != sizeof cred) return std::unexpected(std::make_error_code(std::errc::protocol_error));
  return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

}  // namespace karvel::sys
