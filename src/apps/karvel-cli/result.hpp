#pragma once
// A command's failure is the text printed after the cross on standard error: no caller
// branches on its kind, so it is a fixed-text string.

#include <expected>
#include <string>

namespace karvel::cli {

template <class T>
using Result = std::expected<T, std::string>;

}  // namespace karvel::cli
