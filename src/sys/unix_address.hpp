#pragma once
// Unix socket addresses built by hand, so that 107-byte paths and abstract names work.

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <expected>
#include <string_view>
#include <system_error>

namespace karvel::sys {

// The longest file-system path a Unix socket can have: sun_path less its terminating NUL.
inline constexpr std::size_t k_max_socket_path = sizeof(sockaddr_un::sun_path) - 1;

// A filled sockaddr_un with its exact length (offset of sun_path + name length).
struct UnixAddress {
  sockaddr_un addr{};
  socklen_t length = 0;

  const sockaddr* data() const { return reinterpret_cast<const sockaddr*>(&addr); }
  // Whether the name is abstract (its first byte is NUL).
  bool abstract() const {
    return length > offsetof(sockaddr_un, sun_path) && addr.sun_path[0] == '\0';
  }
};

// Whether path names an abstract socket: its first byte is NUL and the name follows.
inline bool is_abstract_socket_name(std::string_view path) {
  return !path.empty() && path.front() == '\0';
}

// Builds the address of a file-system path (1 to 107 bytes, no NUL; stored with its
// terminating NUL) or, when the first byte is NUL, of the abstract name after it (at most 107
// bytes). Fails with ENOENT for an empty path, ENAMETOOLONG when too long, EINVAL for a NUL
// inside a path.
[[nodiscard]] std::expected<UnixAddress, std::error_code> make_unix_address(std::string_view path);

}  // namespace karvel::sys
