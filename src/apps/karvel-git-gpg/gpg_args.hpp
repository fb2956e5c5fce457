#pragma once
// The part of gpg's command line that karvel-git-gpg uses.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace karvel::git_gpg {

struct GpgArgs {
  std::optional<std::int32_t> status_fd;  // --status-fd, when the last one was a usable number
  bool is_sign = false;                   // a detached-signing call
  bool operator==(const GpgArgs&) const = default;
};

// Scans gpg's arguments (without the program name). A signing call sets detach and sign
// (through --detach-sign, --sign or a short-option cluster such as -bsau) and neither
// --verify nor --version. Reads nothing but the list.
GpgArgs parse_gpg_args(std::span<const std::string> args);

// An optional "+" or "-" and decimal digits within the signed 32-bit range; else nullopt.
[[nodiscard]] std::optional<std::int32_t> parse_fd_number(std::string_view text);

}  // namespace karvel::git_gpg
