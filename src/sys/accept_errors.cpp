/*
 * Classifies failed accepts, groups repeated shortages into episodes that are logged once each,
 * and raises the process's descriptor limit.
 */
#include "sys/accept_errors.hpp"

#include <sys/resource.h>

#include <asio/error.hpp>
#include <cerrno>

#include "sys/process.hpp"

namespace karvel::sys {

bool is_transient_accept_error(const std::error_code& ec) {
  // Numbers are compared only for system-type categories, so an error of another category with the
  // same value never counts as transient.
  if (ec.category() != asio::error::get_system_category() &&
      ec.category() != std::system_category() && ec.category() != std::generic_category())
    return false;
  const int value = ec.value();
  return value == EMFILE || value == ENFILE || value == ENOBUFS || value == ENOMEM;
}

bool AcceptErrorEpisodes::begins_episode(Clock::time_point now) {
  // m_last moves on with every call, so errors 8 s apart chain into one episode for as long as
  // they continue, while an 11 s gap starts a new one.
  const bool begins = !m_last || now - *m_last > k_gap;
  m_last = now;
  return begins;
}

std::expected<void, std::error_code> raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
    return std::unexpected(std::error_code(errno, std::system_category()));
  if (limit.rlim_cur == limit.rlim_max) return {};
  // The starting soft limit is handed on for children only when it is actually raised; at the hard
  // limit already, nothing changes.
  const rlim_t started_with = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
    return std::unexpected(std::error_code(errno, std::system_category()));
  set_child_descriptor_limit(started_with);
  return {};
}

}  // namespace karvel::sys
