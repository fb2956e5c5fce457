#pragma once
// What a server's accept loop makes of a failed accept, and the descriptor limit it serves
// under.

#include <chrono>
#include <expected>
#include <optional>
#include <system_error>

namespace karvel::sys {

// Out of descriptors or memory (EMFILE, ENFILE, ENOBUFS, ENOMEM): accepting works again once
// connections end, so the loop pauses and carries on. asio reports system errors in a
// category of its own that maps to no std::errc; the numbers are compared.
bool is_transient_accept_error(const std::error_code& ec);

// How long accepting pauses after a transient error: retrying at once would only spin and
// flood the log until a connection ends.
inline constexpr std::chrono::milliseconds k_accept_pause{100};

// Transient accept errors closer together than the gap belong to one episode, which is
// logged once. Accepts that succeed in between do not end it: near the limit, descriptors
// that connections open for a moment come and go between two attempts.
class AcceptErrorEpisodes {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds k_gap{10};

  // Records a transient error at now; true when it begins a new episode.
  bool begins_episode(Clock::time_point now);

 private:
  std::optional<Clock::time_point> m_last;  // the current episode's latest error
};

// Raises the soft limit on open descriptors (RLIMIT_NOFILE) to the hard limit, so that a
// server holds as many connections as it is allowed to; children started with spawn() keep
// the limit the process started with. Fails with the system error.
[[nodiscard]] std::expected<void, std::error_code> raise_descriptor_limit();

}  // namespace karvel::sys
