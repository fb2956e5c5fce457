// Checks and file writes of a configuration applied through the management socket.

#include "manager/apply.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "manager/client_fragment.hpp"
#include "manager/config_writer.hpp"
#include "manager/private_socket.hpp"
#include "sys/file.hpp"
#include "sys/os_error.hpp"

namespace karvel::manager {

namespace {

// The old fragment is kept in memory for the rollback; an SSH client fragment is small.
constexpr std::size_t k_max_fragment_bytes = 16 * 1024 * 1024;

// System and generic codes go through os_error_text; codes of any other category use their own
// message.
std::string error_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return sys::os_error_text(ec);
  return ec.message();
}

// A path split into its names, plus whether it began with a slash; two paths match only when both
// parts are equal.
struct Components {
  bool absolute = false;
  std::vector<std::string_view> names;
  bool operator==(const Components&) const = default;
};

// For "/a//./b/" the result is absolute with names a and b; for "./a/." it is relative with names
// "." and "a". A ".." is kept as a plain name and is never resolved.
Components components(const std::string& text) {
  Components out;
  out.absolute = !text.empty() && text.front() == '/';
  std::string_view rest = text;
  bool first = true;
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view name = rest.substr(0, slash);
    // With no slash left, rest becomes empty, so the loop ends after this name.
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (name.empty()) continue;
    // A leading "." of a relative path is kept; every other "." is no step at all.
    if (name == "." && !(first && !out.absolute)) continue;
    first = false;
    out.names.push_back(name);
  }
  return out;
}

[[nodiscard]] std::expected<void, std::string> write_text(const std::filesystem::path& path,
                                                          std::string_view text) {
  if (auto w = sys::write_private_file(path, base::as_bytes(text)); !w)
    return std::unexpected(error_text(w.error()));
  return {};
}

}  // namespace

// Only the text is compared, with no filesystem lookup, so two spellings that reach one file
// through a link or ".." compare unequal.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return components(a.native()) == components(b.native());
}

std::expected<void, std::string> persist_config(
    const UnifiedConfig& current, const UnifiedConfig& next,
    const std::optional<std::filesystem::path>& config_path) {
  // Every refusal below comes before any write, so a refused configuration leaves both files
  // untouched.
  if (next.agent.socket_path != current.agent.socket_path ||
      next.agent.management_socket != current.agent.management_socket)
    return std::unexpected(std::string("Socket paths require an explicit service restart"));

  const auto& fragment = next.agent.client_fragment;
  const auto& old_fragment = current.agent.client_fragment;
  if (fragment.has_value() != old_fragment.has_value() ||
      (fragment && !same_path(*fragment, *old_fragment)))
    return std::unexpected(std::string("Client configuration location requires installation"));

  // The text is rendered and its size checked before the fragment is touched, so a render error or
  // an oversized text writes nothing.
  auto text = render_config_toml(next);
  if (!text) return std::unexpected(std::move(text).error());
  if (text->size() > k_max_written_config_bytes)
    return std::unexpected(std::string("Configuration exceeds 64 KiB"));

  // Left empty when no fragment file existed, which makes the rollback delete the file instead of
  // rewriting it.
  std::optional<std::string> previous;  // the fragment's old bytes, when there was a file
  if (fragment) {
    // The file calls would stop at the NUL and write somewhere else.
    if (fragment->native().find('\0') != std::string::npos)
      return std::unexpected(std::string("paths must not contain interior null bytes"));
    // A missing file is not an error; any other read failure stops here, before anything has been
    // written.
    auto old = sys::read_file(*fragment, k_max_fragment_bytes, sys::OpenWait::nonblocking);
    if (old) {
      previous = std::move(*old);
    } else if (old.error() != std::errc::no_such_file_or_directory) {
      return std::unexpected(error_text(old.error()));
    }
    // The fragment goes first; if its write fails, the configuration file is never touched and
    // that error is returned.
    if (auto w = write_text(*fragment, render_client_fragment(next)); !w) return w;
  }

  // Without a configuration path, only the fragment is written, and success is returned.
  if (!config_path) return {};
  auto written = write_text(*config_path, *text);
  // A successful write, or a failure with no fragment to restore, is returned as it is.
  if (written || !fragment) return written;

  // A default-constructed expected holds success; it changes only when the restore fails.
  std::expected<void, std::string> rollback;
  if (previous) {
    rollback = write_text(*fragment, *previous);
  } else if (::unlink(fragment->c_str()) != 0) {
    rollback = std::unexpected(error_text(std::error_code(errno, std::system_category())));
  }
  // When the restore worked, the caller sees only the configuration write error.
  if (rollback) return written;
  return std::unexpected(
      fmt::format("Policy persistence failed: {}; client configuration rollback failed: {}",
                  written.error(), rollback.error()));
}

}  // namespace karvel::manager
