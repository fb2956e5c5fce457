#pragma once

// One PAM authentication of one user for one service, with a conversation that never talks
// to anyone: only PAM stacks that decide without typed input can succeed.

#include <security/pam_appl.h>

#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

#include "base/command_line.hpp"

namespace karvel::localauth {

// Written to standard error, and only, when the service or the user is missing.
inline constexpr std::string_view k_usage = "usage: karvel-localauth <service> <user>\n";

// The PAM conversation function: answers every message, whatever its style, with a response
// that holds no text (null answer, return code 0) and shows or reads nothing. The response
// array comes from calloc because the PAM library releases it with free(). Returns
// PAM_CONV_ERR when num_msg is 0 or less or resp is null (resp is then left alone), and
// PAM_BUF_ERR when the array cannot be allocated.
int pam_conversation(int num_msg, const pam_message** msg, pam_response** resp,
                     void* appdata_ptr) noexcept;

// Who is authenticated for which PAM service.
struct LocalauthArgs {
  std::string service;
  std::string user;
};

// The service (args[0]) and the user (args[1]); further arguments are ignored. A missing
// one ends the process with status 1 and k_usage; a service or user that holds a NUL byte
// or is not UTF-8 text with status 1 and no text. Read by hand: the status of a usage
// error is 1, not the wrapper's 2.
[[nodiscard]] base::command_line::Parsed<LocalauthArgs> parse_localauth_args(
    std::span<const std::string_view> args);

// Authenticates the user of args for its PAM service with pam_start, pam_authenticate (no
// flags) and pam_end. Returns 0 when pam_authenticate succeeded, else 1: arguments that
// parse_localauth_args refuses (after writing its text, if any, to err), a failed
// pam_start, or any authentication result other than PAM_SUCCESS. Writes nothing else
// anywhere.
int localauth_main(std::span<const std::string_view> args, std::ostream& err);

}  // namespace karvel::localauth
