// Feeds arbitrary argument lists (the input split at NUL bytes) to karvel-git-gpg's scan of
// gpg's command line, and each argument to the descriptor number reader. Besides not
// crashing (a short-option cluster or an option value at the end of the list), a descriptor
// number is what a plain decimal reading of the text gives, within the signed 32-bit range,
// and the status descriptor is one that an argument spells.

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "apps/karvel-git-gpg/gpg_args.hpp"

namespace {

using namespace karvel::git_gpg;

void require(bool ok) {
  if (!ok) std::abort();
}

// An optional sign and 1 to 18 digits: the value, held wide; else nothing.
std::optional<std::int64_t> plain_number(std::string_view text) {
  std::string_view digits = text;
  const bool negative = digits.starts_with('-');
  if (negative || digits.starts_with('+')) digits.remove_prefix(1);
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  if (digits.empty() || digits.size() > 18) return std::nullopt;
  std::int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

void check_fd_number(std::string_view text) {
  const auto got = parse_fd_number(text);
  const auto want = plain_number(text);
  if (want && *want >= INT32_MIN && *want <= INT32_MAX) {
    require(got == static_cast<std::int32_t>(*want));
  } else {
    require(!got);
  }
}

bool spelled(std::span<const std::string> args, std::int32_t fd) {
  for (const std::string& a : args) {
    std::string_view v = a;
    if (v.starts_with("--status-fd=")) v.remove_prefix(12);
    if (parse_fd_number(v) == fd) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start <= text.size() && !text.empty()) {
    const std::size_t end = std::min(text.find('\0', start), text.size());
    args.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }

  const GpgArgs parsed = parse_gpg_args(args);
  if (parsed.status_fd) require(spelled(args, *parsed.status_fd));
  for (const std::string& arg : args) check_fd_number(arg);
  return 0;
}
