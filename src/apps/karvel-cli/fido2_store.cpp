// The FIDO2 credential store: its JSON text both ways, and loading and saving the file.

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <expected>
#include <filesystem>

#include "apps/karvel-cli/fido2_device.hpp"
#include "apps/karvel-cli/text_file.hpp"
#include "base/json_parse.hpp"
#include "base/json_write.hpp"
#include "sys/file.hpp"
#include "sys/os_error.hpp"

namespace karvel::cli::fido2 {
namespace {

// A store holds a few hundred bytes per credential; a file this large is not one.
constexpr std::size_t k_max_store_file = 1 << 20;

using base::JsonError;
using base::JsonReader;
using base::JsonResult;

// A string field, once only.
[[nodiscard]] JsonResult<void> read_field(JsonReader& in, std::optional<std::string>& slot,
                                          std::string_view name) {
  // Turns a `CredentialStore` to and from JSON text and loads and saves its file. Parsing walks a
  // `JsonReader` by hand. `read_struct` accepts each struct either as an object, where unknown
  // keys are skipped, duplicates rejected and the first two fields required, or as a positional
  // array, and it calls back for the third field. That field is the optional `alg` for a
  // credential and the `credentials` list for the store. `load` caps the file at 1 MiB; `save`
  // follows symbolic links to the final file, writes and syncs a temporary beside it with the old
  // mode and owner, then renames it over. Here, a slot that is already filled means the key
  // appeared twice.
  if (slot) return std::unexpected(in.error_here(fmt::format("duplicate field `{}`", name)));
  if (auto colon = in.read_colon(); !colon) return std::unexpected(colon.error());
  auto value = in.read_string_value("a string");
  if (!value) return std::unexpected(value.error());
  slot = std::move(*value);
  return {};
}

// A value of the wrong kind where a struct or a sequence stands: "invalid type: ...".
JsonError wrong_type(JsonReader& in, std::string_view expected) {
  // The offending value is consumed so it can be described. If reading it fails, that read error
  // is returned instead.
  auto value = in.read_value();
  if (!value) return value.error();
  return in.error_here(base::json_invalid_type(*value, expected).message);
}

[[nodiscard]] JsonResult<StoredCredential> read_credential(JsonReader& in);

[[nodiscard]] JsonResult<std::vector<StoredCredential>> read_credentials(JsonReader& in) {
  // Anything but an array here, such as `"credentials": "x"`, gives an invalid-type error
  // expecting a sequence.
  if (in.skip_whitespace() != '[') return std::unexpected(wrong_type(in, "a sequence"));
  if (auto entered = in.enter_container(); !entered) return std::unexpected(entered.error());
  // `enter_container` is paired with `leave_container` once the closing bracket is passed;
  // `advance` steps past the opening bracket.
  in.advance();
  std::vector<StoredCredential> out;
  bool first = true;
  for (;;) {
    auto more = in.next_element(first);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    auto credential = read_credential(in);
    if (!credential) return std::unexpected(credential.error());
    out.push_back(std::move(*credential));
  }
  // Reached once `next_element` reports the end. `advance` passes the closing bracket, and then
  // the container is left.
  in.advance();
  in.leave_container();
  return out;
}

// A struct of up to three members, as an object or as an array in field order. The first
// two fields are required texts; third reads the optional third field.
template <class Third>
[[nodiscard]] JsonResult<void> read_struct(JsonReader& in, std::string_view struct_name,
                                           const std::array<std::string_view, 3>& names,
                                           std::optional<std::string>& a,
                                           std::optional<std::string>& b, Third third) {
  // A struct may open with either bracket. A bare string where a credential should be gives an
  // invalid-type error naming "struct StoredCredential".
  const auto start = in.skip_whitespace();
  if (start != '{' && start != '[') {
    return std::unexpected(wrong_type(in, fmt::format("struct {}", struct_name)));
  }
  if (auto entered = in.enter_container(); !entered) return std::unexpected(entered.error());
  in.advance();
  bool first = true;
  if (start == '[') {
    std::size_t count = 0;
    for (;;) {
      auto more = in.next_element(first);
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      // A fourth element is rejected as soon as it is seen, before its value is read.
      if (count == 3) {
        return std::unexpected(in.error_here("invalid length 4, expected fewer elements in array"));
      }
      // The first two positional elements must be strings. The third is read by the callback with
      // `positional` true, so the callback reads no colon.
      if (count < 2) {
        auto value = in.read_string_value("a string");
        if (!value) return std::unexpected(value.error());
        (count == 0 ? a : b) = std::move(*value);
      } else if (auto r = third(in, true); !r) {
        return std::unexpected(r.error());
      }
      ++count;
    }
    in.advance();
    in.leave_container();
    // An array of zero or one element is rejected; two elements are accepted with the third field
    // left unset. For example, `["ab","04cd"]` reads as a credential with alg "ES256".
    if (count < 2) {
      return std::unexpected(in.error_here(fmt::format(
          "invalid length {}, expected struct {} with 3 elements", count, struct_name)));
    }
    return {};
  }
  for (;;) {
    auto key = in.next_key(first);
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    JsonResult<void> r;
    if (**key == names[0]) {
      r = read_field(in, a, names[0]);
    } else if (**key == names[1]) {
      r = read_field(in, b, names[1]);
    } else if (**key == names[2]) {
      // The callback reads the colon itself in object form, just as `read_field` does.
      r = third(in, false);
    } else if (r = in.read_colon(); r) {
      auto skipped = in.read_value();  // unknown members are ignored
      if (!skipped) r = std::unexpected(skipped.error());
    }
    if (!r) return std::unexpected(r.error());
  }
  in.advance();
  in.leave_container();
  // Required fields are checked only after the object is closed, whatever order the keys came in.
  // `{"id":"ab"}` fails with "missing field `pubkey`".
  for (const auto& [slot, name] : {std::pair{&a, names[0]}, std::pair{&b, names[1]}}) {
    if (!*slot) return std::unexpected(in.error_here(fmt::format("missing field `{}`", name)));
  }
  return {};
}

[[nodiscard]] JsonResult<StoredCredential> read_credential(JsonReader& in) {
  std::optional<std::string> id, pubkey, alg;
  auto r = read_struct(in, "StoredCredential", {"id", "pubkey", "alg"}, id, pubkey,
                       [&](JsonReader& r, bool positional) -> JsonResult<void> {
                         if (positional) {
                           auto value = r.read_string_value("a string");
                           if (!value) return std::unexpected(value.error());
                           alg = std::move(*value);
                           return {};
                         }
                         return read_field(r, alg, "alg");
                       });
  if (!r) return std::unexpected(r.error());
  // A missing `alg` defaults to "ES256", the same default `StoredCredential` has. `id` and
  // `pubkey` are present because `read_struct` checked them.
  return StoredCredential{std::move(*id), std::move(*pubkey), alg.value_or("ES256")};
}

// Both key and value are JSON-escaped. `last` drops the trailing comma for the final member of an
// object.
void append_string_member(std::string& out, std::string_view indent, std::string_view key,
                          std::string_view value, bool last) {
  out += indent;
  base::append_json_string(out, key);
  out += ": ";
  base::append_json_string(out, value);
  out += last ? "\n" : ",\n";
}

// A chain of symbolic links longer than this is taken for a loop, as the kernel does.
constexpr int k_max_links = 40;

// The file a save replaces: path itself, or the file that a symbolic link there points to
// (through every link of a chain, a missing last one included). The link stays, and whoever
// reads the store through it sees the new one. Fails with errno.
[[nodiscard]] std::expected<std::filesystem::path, int> save_target(const std::string& path) {
  std::filesystem::path at(path);
  // Each pass follows one link, over at most 41 passes. A chain that is still a link after that
  // gives `ELOOP`.
  for (int hops = 0; hops <= k_max_links; ++hops) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) {
      // A missing path at any hop is returned as the target, so a save through a dangling link
      // creates the file the link names.
      if (errno == ENOENT) return at;
      return std::unexpected(errno);
    }
    if (!S_ISLNK(st.st_mode)) return at;
    // Some filesystems report size 0 for links, so 4096 is used then. The extra byte shows
    // truncation: a read that fills the whole buffer means the target may be longer.
    std::string link(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
    const ssize_t n = ::readlink(at.c_str(), link.data(), link.size());
    if (n < 0) return std::unexpected(errno);
    if (static_cast<std::size_t>(n) >= link.size()) return std::unexpected(ENAMETOOLONG);
    link.resize(static_cast<std::size_t>(n));
    const std::filesystem::path next(link);
    // A relative link target is resolved against the link's own directory. A link
    // `/etc/k/creds.json` pointing to `store.json` leads to `/etc/k/store.json`; a bare
    // `creds.json` link stays relative to the working directory.
    at = next.is_absolute() || !at.has_parent_path() ? next : at.parent_path() / next;
  }
  return std::unexpected(ELOOP);
}

}  // namespace

// The device case and any value outside the enum both get the "libfido2: " prefix. For example,
// "no FIDO device attached" becomes "libfido2: no FIDO device attached".
std::string Fido2Error::shown() const {
  switch (kind) {
    case Kind::store:
      return "credential store: " + message;
    case Kind::random:
      return "rng: " + message;
    case Kind::device:
      break;
  }
  return "libfido2: " + message;
}

// The layout is fixed: two-space indents, one credential object per block, and commas between
// members and objects. An empty list is written as `"credentials": []` on one line.
std::string store_json(const CredentialStore& store) {
  std::string out = "{\n";
  append_string_member(out, "  ", "rp_id", store.rp_id, false);
  append_string_member(out, "  ", "user", store.user, false);
  if (store.credentials.empty()) {
    out += "  \"credentials\": []\n}\n";
    return out;
  }
  out += "  \"credentials\": [\n";
  for (std::size_t i = 0; i < store.credentials.size(); ++i) {
    const auto& c = store.credentials[i];
    out += "    {\n";
    append_string_member(out, "      ", "id", c.id, false);
    append_string_member(out, "      ", "pubkey", c.pubkey, false);
    append_string_member(out, "      ", "alg", c.alg, true);
    out += i + 1 == store.credentials.size() ? "    }\n" : "    },\n";
  }
  out += "  ]\n}\n";
  return out;
}

// `credentials` is optional: with no such key the list stays empty. `seen_credentials` catches a
// repeated key in object form; in array form the element count already prevents a repeat.
[[nodiscard]] std::expected<CredentialStore, std::string> parse_store(std::string_view text) {
  JsonReader in(text);
  std::optional<std::string> rp_id, user;
  std::vector<StoredCredential> credentials;
  bool seen_credentials = false;
  auto r = read_struct(in, "CredentialStore", {"rp_id", "user", "credentials"}, rp_id, user,
                       [&](JsonReader& r, bool positional) -> JsonResult<void> {
                         if (!positional) {
                           if (seen_credentials) {
                             return std::unexpected(r.error_here("duplicate field `credentials`"));
                           }
                           if (auto colon = r.read_colon(); !colon) {
                             return std::unexpected(colon.error());
                           }
                         }
                         seen_credentials = true;
                         auto list = read_credentials(r);
                         if (!list) return std::unexpected(list.error());
                         credentials = std::move(*list);
                         return {};
                       });
  // `finish` runs only after a successful struct read, and its failure then becomes the result.
  if (r) r = in.finish();
  if (!r) return std::unexpected(r.error().to_string());
  // `rp_id` and `user` hold values here, because `read_struct` fails when either is missing.
  return CredentialStore{std::move(*rp_id), std::move(*user), std::move(credentials)};
}

Fido2Result<CredentialStore> CredentialStore::load(const std::string& path) {
  auto fail = [&](std::string what, std::string text) {
    return std::unexpected(
        Fido2Error{Fido2Error::Kind::store, fmt::format("{} {}: {}", what, path, text)});
  };
  // Files over `k_max_store_file` (1 << 20 = 1,048,576 bytes) are refused by the read. Errors read
  // as "read <path>: <text>" or "parse <path>: <text>".
  auto text = read_text_file(path, k_max_store_file);
  if (!text) return fail("read", std::move(text).error());
  auto store = parse_store(*text);
  if (!store) return fail("parse", store.error());
  return std::move(*store);
}

Fido2Result<void> CredentialStore::save(const std::string& path) const {
  auto fail = [&](std::error_code error) {
    return std::unexpected(
        Fido2Error{Fido2Error::Kind::store, fmt::format("write {}: {}", path, error.message())});
  };
  const std::string text = store_json(*this);
  // Saving goes through any symbolic link at `path`, so the link itself stays and the file it
  // names is replaced.
  const auto resolved = save_target(path);
  if (!resolved) return fail(std::error_code(resolved.error(), std::system_category()));
  const std::filesystem::path& target = *resolved;
  // The old file's mode and owner carry over; a new store is readable by the broker.
  mode_t mode = 0644;
  std::optional<std::pair<uid_t, gid_t>> owner;
  struct stat old {};
  if (::stat(target.c_str(), &old) == 0) {
    // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
    // file-type bits.
    mode = old.st_mode & 07777;
    owner = std::pair{old.st_uid, old.st_gid};
  } else if (errno != ENOENT) {
    return fail(sys::last_os_error());
  }
  const std::filesystem::path dir =
      target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  // The temporary sits in the target's own directory, so the rename stays on one filesystem.
  // `/etc/k/store.json` gives `/etc/k/.store.json.XXXXXX`, and `mkostemp` replaces the X's.
  std::string temp = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return fail(sys::last_os_error());
  // After the temporary exists, each failure closes and unlinks it, leaving the old file as it
  // was.
  auto abandon = [&](std::error_code error) {
    ::close(fd);
    ::unlink(temp.c_str());
    return fail(error);
  };
  if (auto written = sys::write_all(fd, text); !written) return abandon(written.error());
  // `mkostemp` creates the file with mode 0600, so the carried-over or default mode is applied
  // explicitly.
  if (::fchmod(fd, mode) != 0) return abandon(sys::last_os_error());
  // `fchown` is called only when the old owner differs from the effective ids. Saving one's own
  // file therefore needs no privilege, while a differing owner that cannot be set aborts the save.
  if (owner && (owner->first != ::geteuid() || owner->second != ::getegid()) &&
      ::fchown(fd, owner->first, owner->second) != 0) {
    return abandon(sys::last_os_error());
  }
  // The data is synced before the rename, so the name never points at content that is not yet on
  // disk.
  if (::fsync(fd) != 0) return abandon(sys::last_os_error());
  // A failing `close` can carry a deferred write error, so it is treated as a failed save.
  if (::close(fd) != 0) {
    const std::error_code error = sys::last_os_error();
    ::unlink(temp.c_str());
    return fail(error);
  }
  // `rename` replaces the target in one step, so readers see either the old store or the new one.
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const std::error_code error = sys::last_os_error();
    ::unlink(temp.c_str());
    return fail(error);
  }
  // The rename is durable once the directory is synced.
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  // Success is returned even when the directory could not be opened or synced; the rename has
  // already taken effect.
  return {};
}

}  // namespace karvel::cli::fido2
