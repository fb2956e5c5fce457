#include "sys/unique_fd.hpp"

#include <unistd.h>

namespace karvel::sys {

void UniqueFd::reset(int fd) {
  // close() is not retried on EINTR: on Linux the descriptor is released regardless.
  if (m_fd >= 0 && m_fd != fd) ::close(m_fd);
  m_fd = fd;
}

}  // namespace karvel::sys
