/*
 * Turns operating-system failures into error codes and log text. System-category codes, and
 * asio's, get the errno number appended after the message.
 */
#include "sys/os_error.hpp"

#include <fmt/format.h>

#include <asio/error.hpp>
#include <cerrno>

namespace karvel::sys {

// Reads errno when called, so it must come before anything else that may change it.
std::error_code last_os_error() {
  return {errno, std::system_category()};
}

std::string os_error_text(const std::error_code& error) {
  // asio words the system's errors in a category of its own.
  if (error.category() != std::system_category() && error.category() != std::generic_category() &&
      error.category() != asio::error::get_system_category())
    return error.message();
  // errno 2 gives "No such file or directory (os error 2)".
  return fmt::format("{} (os error {})", error.message(), error.value());
}

std::string os_error_text(int errno_value) {
  return os_error_text(std::error_code(errno_value, std::system_category()));
}

}  // namespace karvel::sys
