#pragma once
// FIDO2 enrollment through libfido2, and the credential store (a JSON file the daemon's
// local-authentication broker reads).
//
// libfido2 sits behind Fido2Api, the handful of calls enroll() makes, so that tests can run
// the enrollment against a fake authenticator that fails at any step.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace karvel::cli::fido2 {

inline constexpr std::string_view k_rp_id = "karvel-local";
inline constexpr std::string_view k_rp_name = "karvel local sudo";
inline constexpr std::size_t k_max_devices = 8;

// The failure of this module: the kind's prefix and the message.
struct Fido2Error {
  enum class Kind { store, random, device };
  Kind kind;
  std::string message;
  // "credential store: {}", "rng: {}" or "libfido2: {}".
  std::string shown() const;
};

template <class T>
using Fido2Result = std::expected<T, Fido2Error>;

// The libfido2 calls of an enrollment, over opaque handles. Codes are libfido2's (0 = OK).
class Fido2Api {
 public:
  virtual ~Fido2Api() = default;
  virtual void* dev_info_new(std::size_t n) = 0;
  virtual int dev_info_manifest(void* list, std::size_t n, std::size_t* found) = 0;
  virtual const void* dev_info_ptr(const void* list, std::size_t i) = 0;
  virtual const char* dev_info_path(const void* entry) = 0;
  virtual void dev_info_free(void** list, std::size_t n) = 0;
  virtual void* dev_new() = 0;
  virtual int dev_open(void* dev, const char* path) = 0;
  virtual int dev_close(void* dev) = 0;
  virtual void dev_free(void** dev) = 0;
  virtual void* cred_new() = 0;
  virtual int cred_set_type(void* cred, int cose_alg) = 0;
  virtual int cred_set_clientdata_hash(void* cred, std::span<const std::uint8_t> hash) = 0;
  virtual int cred_set_rp(void* cred, const char* id, const char* name) = 0;
  virtual int cred_set_user(void* cred, std::span<const std::uint8_t> user_id, const char* name,
                            const char* display_name) = 0;
  virtual int cred_set_rk_false(void* cred) = 0;
  virtual int cred_set_uv_omit(void* cred) = 0;
  virtual int dev_make_cred(void* dev, void* cred) = 0;  // no PIN
  virtual std::span<const std::uint8_t> cred_id(const void* cred) = 0;
  virtual std::span<const std::uint8_t> cred_pubkey(const void* cred) = 0;
  virtual void cred_free(void** cred) = 0;
  // fido_strerr's text, or nullptr.
  virtual const char* strerr(int code) = 0;
  // Fills hash from the system random source; the error text on failure.
  [[nodiscard]] virtual std::expected<void, std::string> random(std::span<std::uint8_t> out) = 0;
};

// The real libfido2 (initialised once per process on first use).
Fido2Api& libfido2();

struct StoredCredential {
  std::string id;      // lower-case hex
  std::string pubkey;  // lower-case hex of 0x04 || X || Y
  std::string alg = "ES256";
  bool operator==(const StoredCredential&) const = default;
};

struct CredentialStore {
  std::string rp_id;
  std::string user;
  std::vector<StoredCredential> credentials;
  bool operator==(const CredentialStore&) const = default;

  static CredentialStore create(std::string rp_id, std::string user) {
    return {std::move(rp_id), std::move(user), {}};
  }
  // Reads the file: "read {}: {}" or "parse {}: {}" store failures.
  [[nodiscard]] static Fido2Result<CredentialStore> load(const std::string& path);
  // Replaces the file atomically: a temporary file in the same directory, written and
  // synced, given the old file's mode and owner (0644 for a new store), renamed over it.
  // Fails with "write {}: {}"; the old file is then left as it was.
  [[nodiscard]] Fido2Result<void> save(const std::string& path) const;
};

// The store's text: pretty JSON (two-space indent), ending in "}\n".
std::string store_json(const CredentialStore& store);
// Parses a store's text; the error is the JSON reader's text with its position.
[[nodiscard]] std::expected<CredentialStore, std::string> parse_store(std::string_view text);

// Paths of the attached authenticators, at most k_max_devices.
[[nodiscard]] Fido2Result<std::vector<std::string>> list_device_paths(Fido2Api& api);

// Makes one non-resident ES256 credential for rp_id and user on the first authenticator.
// Every handle taken is released on every path.
[[nodiscard]] Fido2Result<StoredCredential> enroll(Fido2Api& api, std::string_view rp_id,
                                                   std::string_view user);

}  // namespace karvel::cli::fido2
