// FIDO2 enrollment: the first attached authenticator makes one ES256 credential.

#include "apps/karvel-cli/fido2_device.hpp"

#include <fido.h>
#include <fmt/format.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "base/hex.hpp"
#include "base/json_write.hpp"
#include "base/value_text.hpp"

namespace karvel::cli::fido2 {
namespace {

// Puts libfido2 behind `Fido2Api` and drives one enrollment: list device paths, fill a 32-byte
// client-data hash, open the first path, configure a credential, make it, and hex-encode its id
// and public key. `LibFido2` is the real backend and exists once per process through `libfido2()`.
// `Handles` owns the device and credential handles, so every early return in `enroll` releases
// whatever was taken. A nonzero libfido2 code from any step becomes a device `Fido2Error` carrying
// the step name and `fido_strerr` text. This constant is the COSE algorithm value passed to
// `cred_set_type`.
constexpr int k_cose_es256 = -7;

Fido2Error device(std::string message) {
  return Fido2Error{Fido2Error::Kind::device, std::move(message)};
}

// `strerr` may return null, and then only the number is shown; code 5 with no text becomes "error
// 5".
std::string error_text(Fido2Api& api, int code) {
  const char* text = api.strerr(code);
  if (!text) return fmt::format("error {}", code);
  return text;
}

// The step name prefixes the library text. A failing `check(api, rc, "cred set_rp")` is shown as
// "libfido2: cred set_rp: <strerr text>".
[[nodiscard]] Fido2Result<void> check(Fido2Api& api, int code, std::string_view step) {
  if (code == 0) return {};
  return std::unexpected(device(fmt::format("{}: {}", step, error_text(api, code))));
}

// libfido2 takes C strings, so an embedded NUL would cut the value short. Such text is rejected,
// and the error quotes it.
[[nodiscard]] Fido2Result<std::string> c_string(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) {
    return std::unexpected(device("string has NUL: " + base::debug_quote(text)));
  }
  return std::string(text);
}

class LibFido2 final : public Fido2Api {
 public:
  // `fido_init` runs in the constructor. `libfido2()` makes the only instance as a function-local
  // static, so it runs once per process.
  LibFido2() { fido_init(0); }
  void* dev_info_new(std::size_t n) override { return fido_dev_info_new(n); }
  int dev_info_manifest(void* list, std::size_t n, std::size_t* found) override {
    return fido_dev_info_manifest(static_cast<fido_dev_info_t*>(list), n, found);
  }
  const void* dev_info_ptr(const void* list, std::size_t i) override {
    return fido_dev_info_ptr(static_cast<const fido_dev_info_t*>(list), i);
  }
  const char* dev_info_path(const void* entry) override {
    return fido_dev_info_path(static_cast<const fido_dev_info_t*>(entry));
  }
  // `fido_dev_info_free` nulls the pointer it is given. Copying `typed` back leaves the caller's
  // `void*` null as well, and `dev_free` and `cred_free` do the same.
  void dev_info_free(void** list, std::size_t n) override {
    auto* typed = static_cast<fido_dev_info_t*>(*list);
    fido_dev_info_free(&typed, n);
    *list = typed;
  }
  void* dev_new() override { return fido_dev_new(); }
  int dev_open(void* dev, const char* path) override {
    return fido_dev_open(static_cast<fido_dev_t*>(dev), path);
  }
  int dev_close(void* dev) override { return fido_dev_close(static_cast<fido_dev_t*>(dev)); }
  void dev_free(void** dev) override {
    auto* typed = static_cast<fido_dev_t*>(*dev);
    fido_dev_free(&typed);
    *dev = typed;
  }
  void* cred_new() override { return fido_cred_new(); }
  int cred_set_type(void* cred, int alg) override {
    return fido_cred_set_type(static_cast<fido_cred_t*>(cred), alg);
  }
  int cred_set_clientdata_hash(void* cred, std::span<const std::uint8_t> hash) override {
    return fido_cred_set_clientdata_hash(static_cast<fido_cred_t*>(cred), hash.data(), hash.size());
  }
  int cred_set_rp(void* cred, const char* id, const char* name) override {
    return fido_cred_set_rp(static_cast<fido_cred_t*>(cred), id, name);
  }
  int cred_set_user(void* cred, std::span<const std::uint8_t> user_id, const char* name,
                    const char* display_name) override {
    // The last argument is the user icon, left unset.
    return fido_cred_set_user(static_cast<fido_cred_t*>(cred), user_id.data(), user_id.size(), name,
                              display_name, nullptr);
  }
  int cred_set_rk_false(void* cred) override {
    return fido_cred_set_rk(static_cast<fido_cred_t*>(cred), FIDO_OPT_FALSE);
  }
  int cred_set_uv_omit(void* cred) override {
    return fido_cred_set_uv(static_cast<fido_cred_t*>(cred), FIDO_OPT_OMIT);
  }
  int dev_make_cred(void* dev, void* cred) override {
    // The null argument is the PIN: credentials are made without one.
    return fido_dev_make_cred(static_cast<fido_dev_t*>(dev), static_cast<fido_cred_t*>(cred),
                              nullptr);
  }
  std::span<const std::uint8_t> cred_id(const void* cred) override {
    const auto* c = static_cast<const fido_cred_t*>(cred);
    const unsigned char* p = fido_cred_id_ptr(c);
    // A null id pointer becomes an empty span, so the emptiness check in `enroll` covers both a
    // missing and a zero-length id.
    return p ? std::span(p, fido_cred_id_len(c)) : std::span<const std::uint8_t>{};
  }
  std::span<const std::uint8_t> cred_pubkey(const void* cred) override {
    const auto* c = static_cast<const fido_cred_t*>(cred);
    const unsigned char* p = fido_cred_pubkey_ptr(c);
    return p ? std::span(p, fido_cred_pubkey_len(c)) : std::span<const std::uint8_t>{};
  }
  void cred_free(void** cred) override {
    auto* typed = static_cast<fido_cred_t*>(*cred);
    fido_cred_free(&typed);
    *cred = typed;
  }
  const char* strerr(int code) override { return fido_strerr(code); }
  // `getrandom` may return fewer bytes than asked or be interrupted by a signal. The loop
  // continues until `out` is full and retries on `EINTR`; any other failure returns the `strerror`
  // text.
  [[nodiscard]] std::expected<void, std::string> random(std::span<std::uint8_t> out) override {
    std::size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(std::strerror(errno));
      }
      done += static_cast<std::size_t>(n);
    }
    return {};
  }
};

// Releases the device and the credential however enroll() ends.
struct Handles {
  Fido2Api& api;
  void* dev = nullptr;
  // Set only after `dev_open` succeeds, so a device that failed to open is freed without being
  // closed.
  bool opened = false;
  void* cred = nullptr;
  // Release runs in reverse order of acquisition: credential first, then close the device if it
  // was opened, then free it. Null handles are skipped.
  ~Handles() {
    if (cred) api.cred_free(&cred);
    if (opened) api.dev_close(dev);
    if (dev) api.dev_free(&dev);
  }
};

}  // namespace

Fido2Api& libfido2() {
  static LibFido2 api;  // fido_init runs once, on first use
  return api;
}

Fido2Result<std::vector<std::string>> list_device_paths(Fido2Api& api) {
  // Allocates `k_max_devices` (8) slots; the same count is passed to manifest and to free.
  void* list = api.dev_info_new(k_max_devices);
  if (!list) return std::unexpected(device("fido_dev_info_new returned null"));
  std::size_t found = 0;
  // On manifest failure the list is freed before returning, since no `Handles` guards it.
  if (const int rc = api.dev_info_manifest(list, k_max_devices, &found); rc != 0) {
    api.dev_info_free(&list, k_max_devices);
    return std::unexpected(device("manifest: " + error_text(api, rc)));
  }
  std::vector<std::string> paths;
  // Both bounds are checked, so a `found` larger than the allocated slots cannot index past them.
  // Entries or paths that come back null are skipped, so the result may hold fewer than `found`
  // paths.
  for (std::size_t i = 0; i < found && i < k_max_devices; ++i) {
    const void* entry = api.dev_info_ptr(list, i);
    if (!entry) continue;
    const char* path = api.dev_info_path(entry);
    if (!path) continue;
    paths.emplace_back(path);
  }
  api.dev_info_free(&list, k_max_devices);
  return paths;
}

Fido2Result<StoredCredential> enroll(Fido2Api& api, std::string_view rp_id, std::string_view user) {
  auto paths = list_device_paths(api);
  if (!paths) return std::unexpected(paths.error());
  // Only `front()` is used later; any further authenticators are ignored.
  if (paths->empty()) return std::unexpected(device("no FIDO device attached"));

  // The hash is filled before any handle is taken, so a random-source failure needs no cleanup and
  // is reported with kind `random`.
  std::array<std::uint8_t, 32> client_data_hash{};
  if (auto random = api.random(client_data_hash); !random) {
    return std::unexpected(Fido2Error{Fido2Error::Kind::random, random.error()});
  }
  // From here on, every return releases the taken handles through `h`'s destructor.
  Handles h{api};
  h.dev = api.dev_new();
  if (!h.dev) return std::unexpected(device("fido_dev_new null"));
  // The libfido2 code from `dev_open` is not included in this message.
  if (api.dev_open(h.dev, paths->front().c_str()) != 0) {
    return std::unexpected(device("could not open FIDO device"));
  }
  h.opened = true;
  h.cred = api.cred_new();
  if (!h.cred) return std::unexpected(device("fido_cred_new null"));

  if (auto r = check(api, api.cred_set_type(h.cred, k_cose_es256), "cred set_type"); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = check(api, api.cred_set_clientdata_hash(h.cred, client_data_hash),
                     "cred set_clientdata_hash");
      !r) {
    return std::unexpected(r.error());
  }
  // `rp_id` and `k_rp_name` are `string_view`s with no guaranteed terminator, so they are copied
  // into NUL-checked `std::string`s before `c_str()`.
  auto id = c_string(rp_id);
  if (!id) return std::unexpected(id.error());
  auto name = c_string(k_rp_name);
  if (!name) return std::unexpected(name.error());
  if (auto r = check(api, api.cred_set_rp(h.cred, id->c_str(), name->c_str()), "cred set_rp"); !r) {
    return std::unexpected(r.error());
  }
  auto user_name = c_string(user);
  if (!user_name) return std::unexpected(user_name.error());
  // The user id is the raw bytes of the username, the same text used for name and display name.
  // The same username therefore always gets the same user id.
  const auto user_id = std::span(reinterpret_cast<const std::uint8_t*>(user.data()), user.size());
  if (auto r =
          check(api, api.cred_set_user(h.cred, user_id, user_name->c_str(), user_name->c_str()),
                "cred set_user");
      !r) {
    return std::unexpected(r.error());
  }
  // A non-resident credential is not stored on the authenticator; its id must be kept in the store
  // to use it.
  if (auto r = check(api, api.cred_set_rk_false(h.cred), "cred set_rk"); !r) {
    return std::unexpected(r.error());
  }
  // With UV omitted, no user-verification option is sent with the request.
  if (auto r = check(api, api.cred_set_uv_omit(h.cred), "cred set_uv"); !r) {
    return std::unexpected(r.error());
  }
  if (const int rc = api.dev_make_cred(h.dev, h.cred); rc != 0) {
    return std::unexpected(device("make_cred: " + error_text(api, rc)));
  }
  // These spans point into `h.cred` and stay valid only until `h` is destroyed. `hex_encode`
  // copies them into the returned strings before that.
  const auto cred_id = api.cred_id(h.cred);
  const auto pubkey = api.cred_pubkey(h.cred);
  if (cred_id.empty() || pubkey.empty()) {
    return std::unexpected(device("empty credential id or public key"));
  }
  // The "04" prefix makes the stored key read as 0x04 || X || Y, as the header states. A 64-byte X
  // || Y key gives 2 + 128 = 130 hex characters.
  StoredCredential out{base::hex_encode(cred_id), "04" + base::hex_encode(pubkey), "ES256"};
  return out;
}

}  // namespace karvel::cli::fido2
