/*
 * Reads gpg's command line only far enough to tell a detached-sign request from everything else
 * and to find the status descriptor. Arguments it does not know are skipped, and a key name after
 * -u is stepped over unread.
 */
#include "apps/karvel-git-gpg/gpg_args.hpp"

#include <charconv>

namespace karvel::git_gpg {

std::optional<std::int32_t> parse_fd_number(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (digits.starts_with('+') || digits.starts_with('-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::int64_t magnitude = 0;
  for (char c : digits) {
    magnitude = magnitude * 10 + (c - '0');
    // Stopping past 2^31 keeps the 64-bit sum from overflowing on long digit strings while still
    // letting "-2147483648" through. "+2147483648" passes here and is refused at the next check.
    if (magnitude > std::int64_t{1} << 31) return std::nullopt;
  }
  const std::int64_t value = negative ? -magnitude : magnitude;
  if (value > INT32_MAX || value < INT32_MIN) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

GpgArgs parse_gpg_args(std::span<const std::string> args) {
  GpgArgs out;
  bool detach = false;
  bool sign = false;
  bool verify = false;
  bool version = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "-u" || arg == "--local-user") {
      ++i;  // the key name
    } else if (arg == "--sign") {
      sign = true;
    } else if (arg == "--detach-sign") {
      detach = true;
    } else if (arg == "--verify") {
      verify = true;
    } else if (arg == "--version") {
      version = true;
    } else if (arg == "--status-fd") {
      // A --status-fd with no following argument, or with a number that does not parse, leaves
      // status_fd nullopt. When the option appears twice, the later one wins.
      out.status_fd = i + 1 < args.size() ? parse_fd_number(args[i + 1]) : std::nullopt;
      ++i;
    } else if (arg.starts_with("--status-fd=")) {
      out.status_fd = parse_fd_number(arg.substr(12));
    } else if (arg.size() >= 2 && arg[0] == '-' && arg[1] != '-') {
      const std::string_view letters = arg.substr(1);
      if (letters.find('b') != std::string_view::npos) detach = true;
      if (letters.find('s') != std::string_view::npos) sign = true;
      if (letters.back() == 'u') ++i;  // -bsau KEY: the key follows the cluster
    }
  }
  // Signing needs both b and s (or --detach-sign and --sign), in any order or cluster. Any
  // --verify or --version anywhere turns it off.
  out.is_sign = detach && sign && !verify && !version;
  return out;
}

}  // namespace karvel::git_gpg
