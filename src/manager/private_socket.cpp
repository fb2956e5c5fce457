#include "manager/private_socket.hpp"

#include "sys/listener.hpp"
#include "sys/os_error.hpp"
#include "sys/unix_address.hpp"

namespace karvel::manager {

std::expected<sys::UniqueFd, std::string> bind_private_socket(const std::string& path) {
  // The system calls would read the path only up to the NUL: directories would be made and
  // a stale socket removed at a path other than the one configured.
  if (path.find('\0') != std::string::npos)
    return std::unexpected("paths must not contain interior null bytes");
  sys::PrivateListenerOptions options;
  options.private_parent = true;
  options.replace_own_stale_only = true;
  auto listener = sys::listen_private(path, options);
  if (listener) return std::move(*listener);
  const sys::ListenError& e = listener.error();
  switch (e.code) {
    case sys::ListenErrc::no_parent:
      return std::unexpected("invalid input parameter");
    case sys::ListenErrc::parent_not_private:
    case sys::ListenErrc::shared_directory:
      return std::unexpected("Socket parent must be owned and private");
    case sys::ListenErrc::refused_existing:
      return std::unexpected("Refusing to replace active or non-socket path");
    case sys::ListenErrc::bind:
      if (path.size() > sys::k_max_socket_path)
        return std::unexpected("path must be shorter than SUN_LEN");
      return std::unexpected(sys::os_error_text(e.system));
    case sys::ListenErrc::create_parent:
    case sys::ListenErrc::remove_stale:
    case sys::ListenErrc::secure:
      return std::unexpected(sys::os_error_text(e.system));
  }
  return std::unexpected(e.message());
}

}  // namespace karvel::manager
