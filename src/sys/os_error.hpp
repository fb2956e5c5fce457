#pragma once
// How failures of the operating system are worded.

#include <string>
#include <system_error>

namespace karvel::sys {

// The error that errno holds now, in the system category.
std::error_code last_os_error();

// An error of the operating system (system or generic category, or asio's system category)
// as it is reported: the system's description, a blank and "(os error N)", as in "No such
// file or directory (os error 2)". An error of any other category is its message alone.
std::string os_error_text(const std::error_code& error);

// The same for an errno value.
std::string os_error_text(int errno_value);

}  // namespace karvel::sys
