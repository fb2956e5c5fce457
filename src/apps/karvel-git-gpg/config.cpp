/*
 * Loads karvel-git-gpg's settings. The path comes from KARVEL_GIT_GPG_CONFIG, and the file is read
 * only when sys::read_trusted_file accepts it. Its text is checked as UTF-8 and then parsed as a
 * TOML document whose git_shim table fills GitShimConfig through TomlRecord, with defaults for the
 * keys it leaves out. Read and parse failures stay apart in GitShimConfigError until
 * config_error_text renders them, and load_git_shim_config prints that text once on stderr and
 * yields nullopt.
 */
#include "apps/karvel-git-gpg/config.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <limits>

#include "apps/karvel-git-gpg/diagnostics.hpp"
#include "base/toml_record.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "sys/os_error.hpp"
#include "sys/trusted_file.hpp"

namespace karvel::git_gpg {

using base::TomlRecord;
using base::TomlResult;
using base::TomlValue;

namespace {

// The document's top level. Because git_shim is required, a file without that table is a parse
// error, not an empty configuration.
struct GitShimConfigFile {
  GitShimConfig git_shim;

  [[nodiscard]] static TomlResult<GitShimConfigFile> from_toml_item(TomlValue&& value) {
    GitShimConfigFile f;
    KARVEL_TRY(TomlRecord("GitShimConfigFile")
                   .required("git_shim", f.git_shim, GitShimConfig::from_toml_item)
                   .read(std::move(value)));
    return f;
  }
};

// The whole file, or the error's text. The file's size plays no part, but the file names the
// daemon socket whose answers are trusted: one that another user could have written is not
// read.
[[nodiscard]] std::expected<std::string, std::string> read_file(const std::string& path) {
  // A cap this large never limits a real file, so only the ownership and permission checks of
  // read_trusted_file can refuse it.
  auto text = sys::read_trusted_file(path, std::numeric_limits<std::size_t>::max() - 1);
  // The untrusted-file error keeps its own message. Every other error is rendered from its number
  // by os_error_text.
  if (!text && text.error() == sys::untrusted_file_error())
    return std::unexpected(text.error().message());
  if (!text) return std::unexpected(sys::os_error_text(text.error().value()));
  return std::move(*text);
}

}  // namespace

TomlResult<GitShimConfig> GitShimConfig::from_toml_item(TomlValue&& value) {
  GitShimConfig c;
  // Each with_default value matches the member initialiser in GitShimConfig, so a table that omits
  // a key yields the same value as a default-built record. pubkey_ed25519 and fingerprint have no
  // default, and leaving either out fails the read.
  KARVEL_TRY(
      TomlRecord("GitShimConfig")
          .with_default("karveld_socket", c.karveld_socket, base::string_from_toml_item,
                        std::string("/run/karvel/karveld.sock"))
          .with_default("real_gpg", c.real_gpg, base::string_from_toml_item, std::string("gpg"))
          .with_default("keygrip", c.keygrip, base::string_from_toml_item, std::string())
          .required("pubkey_ed25519", c.pubkey_ed25519, base::string_from_toml_item)
          .required("fingerprint", c.fingerprint, base::string_from_toml_item)
          .with_default("hash_algo", c.hash_algo, base::string_from_toml_item,
                        std::string("sha512"))
          .optional("label", c.label, base::optional_string_from_toml_item)
          .with_default("always_require_approval", c.always_require_approval,
                        base::bool_from_toml_item, false)
          .with_default("timeout_secs", c.timeout_secs, base::u32_from_toml_item,
                        std::uint32_t{120})
          .read(std::move(value)));
  return c;
}

std::string config_error_text(const GitShimConfigError& error) {
  if (error.kind == GitShimConfigError::Kind::Read)
    return fmt::format("failed to read config file {}: {}", error.path, error.detail);
  return fmt::format("failed to parse config: {}", error.detail);
}

std::expected<GitShimConfig, std::string> parse_git_shim_config(std::string_view text) {
  auto file = base::read_toml_document(text, GitShimConfigFile::from_toml_item);
  if (!file) return std::unexpected(file.error().display());
  return std::move(file->git_shim);
}

std::expected<GitShimConfig, GitShimConfigError> read_git_shim_config(std::string_view path) {
  // The copy is kept because read_file takes a std::string, and a Read error must carry the path
  // exactly as given.
  const std::string owned(path);
  auto text = read_file(owned);
  if (!text)
    return std::unexpected(
        GitShimConfigError{GitShimConfigError::Kind::Read, owned, std::move(text).error()});
  if (!base::is_utf8(base::as_bytes(*text)))
    return std::unexpected(GitShimConfigError{GitShimConfigError::Kind::Read, owned,
                                              "stream did not contain valid UTF-8"});
  auto config = parse_git_shim_config(*text);
  // Parse errors carry an empty path, since config_error_text shows a path only for Read.
  if (!config)
    return std::unexpected(
        GitShimConfigError{GitShimConfigError::Kind::Parse, {}, std::move(config).error()});
  return std::move(*config);
}

std::optional<GitShimConfig> load_git_shim_config() {
  const char* value = std::getenv(k_config_env);
  if (!value) return std::nullopt;
  const std::string_view path(value);
  if (!base::is_utf8(base::as_bytes(path))) return std::nullopt;
  auto config = read_git_shim_config(path);
  if (!config) {
    print_diagnostic(
        fmt::format("failed to load config {}: {}", path, config_error_text(config.error())));
    return std::nullopt;
  }
  return std::move(*config);
}

}  // namespace karvel::git_gpg
