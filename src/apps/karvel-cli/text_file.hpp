#pragma once
// Small text files karvel-cli reads whole: the daemon's pid file and configuration, the
// FIDO2 credential store.

#include <cstddef>
#include <string>
#include <string_view>

#include "apps/karvel-cli/result.hpp"

namespace karvel::cli {

// The whole file at path as UTF-8 text, at most max_bytes of it. Fails with the system
// error's text ("No such file or directory"; "File too large" past max_bytes) or "stream
// did not contain valid UTF-8".
[[nodiscard]] Result<std::string> read_text_file(std::string_view path, std::size_t max_bytes);

}  // namespace karvel::cli
