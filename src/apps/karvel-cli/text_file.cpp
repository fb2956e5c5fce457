/*
 * Reads a bounded file whole and returns it only when it is valid UTF-8, turning either failure
 * into its message text.
 */
#include "apps/karvel-cli/text_file.hpp"

#include "base/utf8.hpp"
#include "sys/file.hpp"

namespace karvel::cli {

Result<std::string> read_text_file(std::string_view path, std::size_t max_bytes) {
  auto text = sys::read_file(path, max_bytes);
  if (!text) return std::unexpected(text.error().message());
  if (!base::is_utf8(*text))
    return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return std::move(*text);
}

}  // namespace karvel::cli
