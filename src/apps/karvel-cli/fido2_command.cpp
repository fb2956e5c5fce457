// fido2 enroll: one new credential on the first authenticator, appended to the store.

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>

#include "apps/karvel-cli/commands.hpp"
#include "apps/karvel-cli/fido2_device.hpp"
#include "apps/karvel-cli/output.hpp"
#include "apps/karvel-cli/style.hpp"
#include "base/utf8.hpp"

namespace karvel::cli {
namespace {

// Enrolls one FIDO2 credential and appends it to the credential store. The username comes from
// `--user`, then `SUDO_USER`, then `USER`; an environment value that is not valid UTF-8 counts as
// unset. The store at the given path is loaded, or created when the path does not exist, and must
// already belong to that username. The authenticator is asked for a credential only after the
// store has loaded. The store is saved only after the new credential is appended, so a failed
// enrollment leaves the file as it was.
[[nodiscard]] std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  std::string text(value);
  if (!base::is_utf8(base::as_bytes(text))) return std::nullopt;
  return text;
}

}  // namespace

Result<void> fido2_enroll(Fido2Enroll options, fido2::Fido2Api& api) {
  std::optional<std::string> user = options.user;
  if (!user) user = env_text("SUDO_USER");
  if (!user) user = env_text("USER");
  if (!user) return std::unexpected(std::string("could not determine username; pass --user"));
  const std::string& path = options.credentials_path;

  // Only a missing file starts a new store: one that cannot be read or parsed is reported
  // and left alone, never replaced.
  std::error_code ec;
  // `symlink_status` does not follow links, so a dangling symbolic link counts as present and is
  // handed to `load` instead of being replaced.
  const bool exists =
      std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found;
  fido2::CredentialStore store;
  // Any status error other than "no such file" also takes the load branch, so a failure such as
  // permission denied is reported by `load` rather than starting a fresh store.
  if (exists || (ec && ec != std::errc::no_such_file_or_directory)) {
    auto loaded = fido2::CredentialStore::load(path);
    if (!loaded) return std::unexpected(loaded.error().shown());
    store = std::move(*loaded);
    // One store serves one user. Enrolling user "bob" into a store owned by "alice" is refused
    // before the authenticator is touched.
    if (store.user != *user) {
      return std::unexpected(
          fmt::format("store {} already belongs to user {}, not {}", path, store.user, *user));
    }
  } else {
    store = fido2::CredentialStore::create(std::string(fido2::k_rp_id), *user);
  }
  print(fmt::format("{} touch your authenticator to enroll (rp={}, user={})…\n", style_check(),
                    fido2::k_rp_id, *user));
  // This blocks until the authenticator is touched or fails. The store is not yet written, so an
  // error here leaves the file untouched.
  auto credential = fido2::enroll(api, fido2::k_rp_id, *user);
  if (!credential) {
    return std::unexpected(
        std::string(fmt::format("enrollment failed: {}", credential.error().shown())));
  }
  print(fmt::format("  credential id: {}\n", credential->id));
  print(fmt::format("  public key:    {}\n", credential->pubkey));
  print(fmt::format("  algorithm:     {}\n", credential->alg));
  // The credential is added only in memory; `save` then replaces the file as a whole.
  store.credentials.push_back(std::move(*credential));
  if (auto saved = store.save(path); !saved) {
    return std::unexpected(fmt::format("saving {}: {}", path, saved.error().shown()));
  }
  print(fmt::format("{} stored; point broker.toml's fido2 credentials_path at {}\n", style_check(),
                    path));
  return {};
}

}  // namespace karvel::cli
