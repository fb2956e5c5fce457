// gpg's command line as karvel-git-gpg reads it: which calls are signing calls, and which
// status descriptor they name.

#include "apps/karvel-git-gpg/gpg_args.hpp"

#include <gtest/gtest.h>

namespace karvel::git_gpg {
namespace {

// Table-drives parse_gpg_args, which decides from gpg's arguments whether the call is a detached
// signing call and which descriptor --status-fd names. It also covers parse_fd_number, which reads
// that descriptor value. Each Case holds an argument list with its expected is_sign and status_fd.
// joined brackets every argument so that empty arguments stay visible in failure messages.
struct Case {
  std::vector<std::string> args;
  bool is_sign;
  std::optional<std::int32_t> status_fd;
};

std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += "[" + a + "]";
  return out;
}

// Signing needs both sign and detach, in long or short form, and no --verify or --version.
// --status-fd, -u and --local-user take the next argument even if it looks like options. A short
// cluster ending in u also takes the next argument as its key, while u elsewhere in a cluster
// skips nothing. With several --status-fd the last one decides, and an unparsable last one leaves
// nullopt.
TEST(ParseGpgArgs, SigningCallsAndPassThrough) {
  const Case cases[] = {
      {{"--status-fd=2", "-bsau", "KEY"}, true, 2},
      {{"-bsau"}, true, std::nullopt},
      {{"-sb"}, true, std::nullopt},
      {{"-b"}, false, std::nullopt},
      {{"--detach-sign"}, false, std::nullopt},
      {{"--sign", "--detach-sign"}, true, std::nullopt},
      {{"-bs", "--verify"}, false, std::nullopt},
      {{"-bs", "--version"}, false, std::nullopt},
      {{"--status-fd", "1", "-bs"}, true, 1},
      {{"--status-fd", "-bs"}, false, std::nullopt},  // the cluster is the value
      {{"--status-fd"}, false, std::nullopt},
      {{"-u", "-bs"}, false, std::nullopt},  // -bs is the key
      {{"--local-user", "-bs"}, false, std::nullopt},
      {{"--local-user=KEY", "-bs"}, true, std::nullopt},
      {{"--detach-sign=x", "--sign"}, false, std::nullopt},
      {{"-abu", "KEY"}, false, std::nullopt},
      {{"-abu", "-s"}, false, std::nullopt},  // -s is the key of -abu
      {{"-bu", "KEY", "-s"}, true, std::nullopt},
      {{"-ub", "-s"}, true, std::nullopt},  // u not last: nothing skipped
      {{"--", "-", "-bs"}, true, std::nullopt},
      {{"--verify", "sig", "-"}, false, std::nullopt},
      {{}, false, std::nullopt},
      {{"--BSAU", "-BS"}, false, std::nullopt},
      {{"--status-fd=3", "--status-fd=x", "-bs"}, true, std::nullopt},  // the last one decides
      {{"--status-fd=x", "--status-fd", "4", "-bs"}, true, 4},
  };
  for (const Case& c : cases) {
    const GpgArgs got = parse_gpg_args(c.args);
    EXPECT_EQ(got.is_sign, c.is_sign) << joined(c.args);
    EXPECT_EQ(got.status_fd, c.status_fd) << joined(c.args);
  }
}

// Accepts an optional sign followed by decimal digits, leading zeros allowed, within the int32
// range. Empty, sign-only, padded, doubly signed and hex forms give nullopt. The --status-fd=value
// form follows the same rule.
TEST(ParseFdNumber, TheSigned32BitForms) {
  const std::pair<std::string_view, std::optional<std::int32_t>> cases[] = {
      {"2", 2},
      {"+7", 7},
      {"-1", -1},
      {"007", 7},
      {"2147483647", 2147483647},
      {"-2147483648", INT32_MIN},
      {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"abc", std::nullopt},
      {" 2", std::nullopt},
      {"2 ", std::nullopt},
      {"+-2", std::nullopt},
      {"0x2", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_fd_number(text), want) << text;
  const std::vector<std::string> equals_forms[] = {
      {"--status-fd=abc"}, {"--status-fd="}, {"--status-fd=+"}, {"--status-fd=2147483648"}};
  for (const auto& args : equals_forms)
    EXPECT_EQ(parse_gpg_args(args).status_fd, std::nullopt) << args[0];
}

}  // namespace
}  // namespace karvel::git_gpg
