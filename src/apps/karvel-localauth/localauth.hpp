#pragma once

// One PAM authentication of one user for one service, with a conversation that never talks
// to anyone: only PAM stacks that decide without typed input can succeed.

#include <security/pam_appl.h>

#include <iosfwd>
#include <span>
#include <string_view>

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

// Authenticates args[1] (the user) for the PAM service args[0] with pam_start,
// pam_authenticate (no flags) and pam_end; further arguments are ignored. Returns 0 when
// pam_authenticate succeeded, else 1: a missing argument (after writing k_usage to err),
// a service or user that holds a NUL byte or is not UTF-8 text, a failed pam_start, or any
// authentication result other than PAM_SUCCESS. Writes nothing else anywhere.
int localauth_main(std::span<const std::string_view> args, std::ostream& err);

}  // namespace karvel::localauth
