// reload (SIGHUP to the daemon through its pid file) and the keys revoke notice.

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "apps/karvel-cli/commands.hpp"
#include "apps/karvel-cli/output.hpp"
#include "apps/karvel-cli/style.hpp"
#include "apps/karvel-cli/text_file.hpp"
#include "base/json_write.hpp"
#include "base/utf8.hpp"
#include "base/value_text.hpp"

namespace karvel::cli {
namespace {

// The largest pid kill(2) takes as one process; above it the value turns negative.
constexpr std::uint32_t k_max_pid = 2147483647;

// A pid file holds one decimal number and a line feed; anything near this size is not one.
constexpr std::size_t k_max_pid_file = 4096;

}  // namespace

std::optional<std::uint32_t> parse_pid_text(std::string_view text) {
  text = base::trim_ascii_white_space(text);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xffffffffu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

Result<void> reload_daemon(std::string_view pid_file, const SignalSender& send_signal) {
  auto text = read_text_file(pid_file, k_max_pid_file);
  if (!text) {
    return std::unexpected(
        std::string(fmt::format("cannot read pid file {}: {}", pid_file, text.error())));
  }
  const auto pid = parse_pid_text(*text);
  if (!pid) {
    return std::unexpected(fmt::format("pid file {} contains invalid PID: {}", pid_file,
                                       base::debug_quote(base::trim_ascii_white_space(*text))));
  }
  // kill(0) signals our own process group and a value above k_max_pid becomes a negative
  // pid (a process group, or every process for -1): neither names the daemon.
  if (*pid == 0 || *pid > k_max_pid) {
    return std::unexpected(fmt::format(
        "pid file {} names PID {}, which is not a single process (1 to {}); no signal sent",
        pid_file, *pid, k_max_pid));
  }
  if (const int error = send_signal(static_cast<int>(*pid), SIGHUP); error != 0) {
    return std::unexpected(
        std::string(fmt::format("kill({}, SIGHUP) failed: {}", *pid, std::strerror(error))));
  }
  print(fmt::format("{} sent SIGHUP to karveld (pid {})\n", style_check(), *pid));
  return {};
}

[[nodiscard]] Result<void> reload_daemon() {
  return reload_daemon(k_pid_file,
                       [](int pid, int signal) { return ::kill(pid, signal) == 0 ? 0 : errno; });
}

int keys_revoke_unimplemented(const base::Uuid& key_id) {
  const std::string id = key_id.to_string();
  const std::string text = fmt::format(
      "not yet implemented — revoking signing key {} requires a signature from the owning "
      "device's identity key; call POST /v1/devices/:id/keys/{}/revoke from that device (e.g. "
      "the karvel app), or wait for a future admin API.\n",
      id, id);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  return 2;
}

}  // namespace karvel::cli
