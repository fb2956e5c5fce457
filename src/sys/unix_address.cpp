#include "sys/unix_address.hpp"

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace karvel::sys {

std::expected<UnixAddress, std::error_code> make_unix_address(std::string_view path) {
  const auto fail = [](int err) {
    return std::unexpected(std::error_code(err, std::system_category()));
  };
  UnixAddress out;
  out.addr.sun_family = AF_UNIX;
  const bool abstract = is_abstract_socket_name(path);
  if (path.empty()) return fail(ENOENT);
  // An abstract name needs no terminating NUL, so it may take the path's last byte too.
  if (path.size() > k_max_socket_path + (abstract ? 1 : 0)) return fail(ENAMETOOLONG);
  if (!abstract && path.find('\0') != std::string_view::npos) return fail(EINVAL);
  std::memcpy(out.addr.sun_path, path.data(), path.size());
  out.length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + (abstract ? 0 : 1));
  return out;
}

}  // namespace karvel::sys
