// pair device: mint a single-use enrollment secret, store its row in the daemon's
// database and print the invite URI (with its QR code), the shareable link and the
// long-form URI. pair walletconnect: a fixed notice.
//
// The secret is shown to the operator on purpose (it is what the phone scans); it never
// reaches a log line, and the buffers that held it are wiped.

#include <fmt/format.h>
#include <qrencode.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "apps/karvel-cli/commands.hpp"
#include "apps/karvel-cli/output.hpp"
#include "apps/karvel-cli/sqlite.hpp"
#include "apps/karvel-cli/style.hpp"
#include "apps/karvel-cli/text_file.hpp"
#include "base/base64.hpp"
#include "base/hex.hpp"
#include "base/toml.hpp"
#include "base/utf8.hpp"
#include "crypto/ed25519.hpp"
#include "crypto/random.hpp"
#include "crypto/sha.hpp"
#include "crypto/wipe.hpp"
#include "protocol/offer.hpp"
#include "protocol/request_lifetime.hpp"
#include "sys/file.hpp"

namespace karvel::cli {
namespace {

// Used when the configuration has no [relay].identity_key_path.
constexpr std::string_view k_default_identity_path = "/var/lib/karvel/relay-daemon.key";
constexpr std::string_view k_hostname_file = "/proc/sys/kernel/hostname";
// Size limit passed to sys::read_file when reading the kernel hostname file.
constexpr std::size_t k_max_hostname_file = 4096;
// The relay identity: the Ed25519 seed, then the X25519 secret.
constexpr std::size_t k_identity_size = 64;
// 4 << 20 is 4 MiB, the size limit for reading the configuration file.
constexpr std::size_t k_max_config_file = 4 << 20;
// Placeholders ?1 to ?6 are bound in order from the params array in pair_device. used is set to 0
// in the SQL itself, and both the secret and its hash are stored.
constexpr std::string_view k_insert =
    "INSERT INTO enrollment_secrets (secret_hash, created_at, expires_at, used, device_name, "
    "selector, secret) VALUES (?1, ?2, ?3, 0, ?4, ?5, ?6)";

// Wipes a text that held the secret when it goes out of scope.
struct WipeText {
  // Holds a reference, so the text must outlive this guard. The wipe acts on whatever the text
  // holds at scope end, including content assigned after the guard was made.
  std::string& text;
  ~WipeText() { crypto::wipe(text); }
};

// The string at a dotted path of the daemon's configuration; nullopt when a step is not a
// table or the value is not a string.
[[nodiscard]] std::optional<std::string> config_string(
    const base::TomlValue& root, std::initializer_list<std::string_view> path) {
  const base::TomlValue* value = root.find_path(path);
  // A value of another type is treated like an absent one, so callers fall back to their defaults.
  if (!value || !value->is_string()) return std::nullopt;
  return value->as_string();
}

// RFC 3339 with the offset written "+00:00".
std::string rfc3339_offset(base::UtcTime t) {
  // Only a trailing Z is replaced, so "...:00Z" becomes "...:00+00:00".
  std::string text = base::format_rfc3339(t);
  if (!text.empty() && text.back() == 'Z') text.pop_back();
  return text + "+00:00";
}

// RelayKeys{} leaves both fields empty together; add_pair then leaves both keys out of the
// long-form URI.
struct RelayKeys {
  std::string ed25519;  // standard base64, or empty when the identity is unavailable
  std::string x25519;
};

[[nodiscard]] Result<RelayKeys> read_relay_keys(const std::string& path) {
  // A longer file is no identity either: like a missing one, it only gets the warning.
  auto bytes = sys::read_file(path, k_identity_size);
  // Only a missing file or the too-large error is tolerated. Any other read error stops pairing
  // before a secret is minted.
  if (!bytes && bytes.error() != std::errc::no_such_file_or_directory &&
      bytes.error() != std::errc::file_too_large) {
    return std::unexpected(
        fmt::format("cannot read relay identity {}: {}", path, bytes.error().message()));
  }
  // A short file also lands here, and its bytes are wiped before the empty keys are returned.
  if (!bytes || bytes->size() != k_identity_size) {
    const std::string warning = fmt::format(
        "{} daemon relay identity not found at {} — the phone will not be able to pin the "
        "daemon keys or complete MAC-bound enrollment. Start karveld once to mint the identity, "
        "then re-run.\n",
        style_warn(), path);
    // The warning goes to stderr, not through print, so standard output keeps only the pairing
    // output.
    std::fwrite(warning.data(), 1, warning.size(), stderr);
    std::fflush(stderr);
    if (bytes) crypto::wipe(*bytes);
    return RelayKeys{};
  }
  // Wipes the 64 identity bytes when the function returns, on every path past this point.
  WipeText wipe{*bytes};
  std::array<std::uint8_t, 32> seed{};
  std::array<std::uint8_t, 32> secret{};
  // The first 32 bytes are the Ed25519 seed and the last 32 the X25519 secret.
  std::memcpy(seed.data(), bytes->data(), 32);
  std::memcpy(secret.data(), bytes->data() + 32, 32);
  const auto ed25519 = crypto::ed25519_public_key_from_seed(seed);
  const auto x25519 = protocol::x25519_public_from_secret(secret);
  // The copies are wiped right after the public keys are derived; only the public halves leave the
  // function.
  crypto::wipe(seed);
  crypto::wipe(secret);
  return RelayKeys{base::base64_encode(ed25519), base::base64_encode(x25519)};
}

// Builds a form-encoded query: '&' between pairs, with each name and value passed separately
// through protocol::form_urlencode.
void add_pair(std::string& out, std::string_view name, std::string_view value) {
  if (!out.empty()) out.push_back('&');
  out += protocol::form_urlencode(name);
  out.push_back('=');
  out += protocol::form_urlencode(value);
}

}  // namespace

// The byte length is passed, so the text need not be null-terminated. Version 0 lets libqrencode
// choose the smallest version, at error-correction level M.
[[nodiscard]] Result<std::string> qr_render(std::string_view text) {
  errno = 0;
  QRcode* code =
      QRcode_encodeData(static_cast<int>(text.size()),
                        reinterpret_cast<const unsigned char*>(text.data()), 0, QR_ECLEVEL_M);
  if (!code) {
    // errno is cleared before the call so a leftover value is not reported; a null code with errno
    // still 0 is reported as EINVAL.
    const int error = errno != 0 ? errno : EINVAL;
    return std::unexpected(std::strerror(error));
  }
  // Four blank modules on each side form the quiet zone, and dark() returns false there.
  constexpr int k_quiet = 4;
  const int width = code->width;
  const int size = width + 2 * k_quiet;
  auto dark = [&](int x, int y) {
    x -= k_quiet;
    y -= k_quiet;
    if (x < 0 || y < 0 || x >= width || y >= width) return false;
    return (code->data[y * width + x] & 1) != 0;
  };
  std::string out;
  // Two module rows share one text line, choosing a full block, an upper half, a lower half or a
  // blank. Example: width 21 gives size 29, so 15 lines, and the last line has no lower row.
  for (int y = 0; y < size; y += 2) {
    if (y != 0) out.push_back('\n');
    for (int x = 0; x < size; ++x) {
      const bool upper = dark(x, y);
      const bool lower = y + 1 < size && dark(x, y + 1);
      out += upper ? (lower ? "█" : "▀") : (lower ? "▄" : " ");
    }
  }
  // Freed after rendering, once code->data is no longer read.
  QRcode_free(code);
  return out;
}

[[nodiscard]] Result<void> pair_device(PairDevice options) {
  const std::string& config_path = options.config;
  auto text = read_text_file(config_path, k_max_config_file);
  if (!text) {
    return std::unexpected(
        fmt::format("cannot read config file {}: {}", config_path, text.error()));
  }
  auto config = base::parse_toml(*text);
  if (!config) {
    return std::unexpected(
        fmt::format("cannot parse config file {}: {}", config_path, config.error().display()));
  }
  // A command-line option takes precedence over the configuration for the URL and the database
  // path, and both are required. ntfy, reflector and connection name are optional and empty when
  // absent.
  std::optional<std::string> base_url = options.url;
  if (!base_url) base_url = config_string(*config, {"daemon", "http", "public_url"});
  if (!base_url) {
    return std::unexpected(
        fmt::format("no base URL: set [daemon.http].public_url in {} or pass --url", config_path));
  }
  std::optional<std::string> db_path = options.db_path;
  if (!db_path) db_path = config_string(*config, {"database", "path"});
  if (!db_path) {
    return std::unexpected(
        fmt::format("no database path: set [database].path in {} or pass --db-path", config_path));
  }
  const std::string ntfy_url =
      config_string(*config, {"notify", "backends", "ntfy", "url"}).value_or("");
  const std::string ntfy_topic =
      config_string(*config, {"notify", "backends", "ntfy", "topic"}).value_or("");
  const std::string identity_path = config_string(*config, {"relay", "identity_key_path"})
                                        .value_or(std::string(k_default_identity_path));
  const std::string reflector = config_string(*config, {"relay", "reflector_url"}).value_or("");
  std::string connection_name;
  // The connection name is [daemon].name, or else the trimmed kernel hostname. When neither is
  // available it stays empty and is left out of the long-form URI.
  if (auto name = config_string(*config, {"daemon", "name"})) {
    connection_name = *name;
  } else if (auto host = sys::read_file(k_hostname_file, k_max_hostname_file)) {
    connection_name = base::trim_ascii_white_space(*host);
  }

  // A missing identity only warns; a real read error ends pairing before any secret is minted or
  // stored.
  auto keys = read_relay_keys(identity_path);
  if (!keys) return std::unexpected(std::move(keys).error());

  // 32 random bytes become a 64-character hex secret. The raw bytes are wiped at once, and the
  // text is wiped when the function ends.
  std::array<std::uint8_t, 32> raw{};
  crypto::random_bytes(raw);
  std::string secret = base::hex_encode(raw);
  crypto::wipe(raw);
  WipeText wipe_secret{secret};
  // The hash is SHA-256 over the hex text of the secret, not over the raw bytes, and the selector
  // is derived from that same text.
  const std::string secret_hash = base::hex_encode(crypto::sha256(base::as_bytes(secret)));
  const std::string selector = protocol::enroll_selector(base::as_bytes(secret));

  // The expiry must be a time the database and the phone can read: no overflow, and no
  // later than the last second of year 9999.
  const base::UtcTime created_at = base::UtcTime::now();
  // Overflow-safe check: ttl is first compared with limit, so the cast to int64 cannot wrap. Then
  // created_at + ttl <= limit is tested as created_at <= limit - ttl. Example: with ttl equal to
  // limit, any positive created_at fails.
  const std::int64_t limit = protocol::k_far_future_deadline.seconds;
  if (options.ttl > static_cast<std::uint64_t>(limit) ||
      created_at.seconds > limit - static_cast<std::int64_t>(options.ttl)) {
    return std::unexpected(fmt::format(
        "ttl {}s is too large: the secret would expire after 9999-12-31T23:59:59Z", options.ttl));
  }
  // Only whole seconds are added; the nanoseconds carry over unchanged.
  const base::UtcTime expires_at{created_at.seconds + static_cast<std::int64_t>(options.ttl),
                                 created_at.nanoseconds};

  std::string long_form;
  {
    // The handle is scoped to this block, which ends right after the insert and the building of
    // the long form.
    auto db = sqlite::Database::open(*db_path, sqlite::OpenMode::read_write);
    if (!db) {
      return std::unexpected(fmt::format(
          "cannot open database {} for writing (is karveld installed and the DB initialised?): "
          "{}",
          *db_path, db.error().message()));
    }
    const std::string created_text = rfc3339_offset(created_at);
    const std::string expires_text = rfc3339_offset(expires_at);
    const sqlite::Param params[] = {std::string_view(secret_hash),  std::string_view(created_text),
                                    std::string_view(expires_text), std::string_view(options.name),
                                    std::string_view(selector),     std::string_view(secret)};
    // One prepare, bind and step. A step that yields a row counts as an error, since an INSERT
    // returns none.
    auto inserted = [&]() -> sqlite::DbResult<void> {
      auto statement = db->prepare(k_insert);
      if (!statement) return std::unexpected(std::move(statement).error());
      if (auto bound = statement->bind(params); !bound) return bound;
      auto row = statement->step();
      if (!row) return std::unexpected(std::move(row).error());
      if (*row) return std::unexpected(sqlite::DbError{0, "the insert returned a row"});
      return {};
    }();
    // Nothing has been printed yet, so a failed insert leaves no secret on screen.
    if (!inserted) {
      return std::unexpected(
          fmt::format("failed to insert enrollment secret: {}", inserted.error().message()));
    }
    add_pair(long_form, "url", *base_url);
    add_pair(long_form, "secret", secret);
    if (!ntfy_url.empty()) add_pair(long_form, "ntfy_server", ntfy_url);
    if (!ntfy_topic.empty()) add_pair(long_form, "ntfy_topic", ntfy_topic);
    if (!keys->ed25519.empty()) add_pair(long_form, "daemon_ed25519_pubkey", keys->ed25519);
    if (!keys->x25519.empty()) add_pair(long_form, "daemon_x25519_pubkey", keys->x25519);
    if (!reflector.empty()) add_pair(long_form, "reflector_url", reflector);
    if (!connection_name.empty()) add_pair(long_form, "connection_name", connection_name);
    long_form = "karvel://enroll?" + long_form;
  }
  // The long form holds the secret, so it is wiped when the function returns.
  WipeText wipe_long{long_form};
  // The invite and the link point at the reflector when one is configured, and otherwise at the
  // base URL.
  const std::string& r = reflector.empty() ? *base_url : reflector;
  std::string invite = protocol::offer_query(r, secret);
  WipeText wipe_invite{invite};
  std::string link;
  // The guard is set up before link is filled, so the wipe covers it whether or not a link host
  // was given.
  WipeText wipe_link{link};
  if (options.link_host) link = protocol::offer_link_query(*options.link_host, r, secret);

  print(fmt::format("{} enrollment secret created for device {}\n", style_check(), options.name));
  print(fmt::format("  daemon URL : {}\n", *base_url));
  if (!reflector.empty()) print(fmt::format("  reflector  : {}\n", reflector));
  if (!ntfy_topic.empty()) {
    // Trailing slashes are stripped so server and topic join with one slash: a server ending in
    // "/" and topic "t" give ".../t".
    std::string_view server = ntfy_url;
    while (server.ends_with('/')) server.remove_suffix(1);
    print(fmt::format("  ntfy       : {}/{}\n", server, ntfy_topic));
  } else {
    print("  ntfy       : (none configured — no wake push; the app reconciles by polling)\n");
  }
  print(fmt::format("  valid for  : {}s\n", options.ttl));
  print("\n");
  if (!options.no_qr) {
    // A failed QR render is only a warning on stderr; the URI printed below still lets pairing go
    // ahead.
    if (auto qr = qr_render(invite)) {
      print(*qr + "\n");
    } else {
      const std::string warning =
          fmt::format("{} could not render QR ({}); use the URI below\n", style_warn(), qr.error());
      std::fwrite(warning.data(), 1, warning.size(), stderr);
      std::fflush(stderr);
    }
  }
  print("Scan the QR with the karvel app, or paste this URI into manual pairing:\n\n");
  print(fmt::format("  {}\n\n", invite));
  if (options.link_host) {
    print("Shareable link (not yet served by a redirector — see docs):\n\n");
    print(fmt::format("  {}\n\n", link));
  }
  print("Legacy long-form URI (back-compat; carries the daemon keys inline, no fetch needed):\n\n");
  print(fmt::format("  {}\n\n", long_form));
  print(fmt::format("{} this secret is single-use and expires in {}s; re-run to mint another.\n",
                    style_warn(), options.ttl));
  return {};
}

// Prints fixed text only; it reads no configuration and opens nothing.
void pair_walletconnect() {
  print(
      "WalletConnect Pairing\n"
      "=====================\n"
      "\n"
      "karvel-sign generates a WalletConnect v2 pairing URI on first startup.\n"
      "The URI is sent to karveld as a Manual approval request so that it\n"
      "appears in your push notifications.\n"
      "\n"
      "Pairing flow:\n"
      "  1. Start karvel-sign (it connects to karveld automatically).\n"
      "  2. A notification arrives on your phone with a WalletConnect URI.\n"
      "  3. Open the URI in your mobile wallet app to complete pairing.\n"
      "  4. The session is persisted in the karvel-sign state directory.\n"
      "     (default: /var/lib/karvel/sign)\n"
      "\n"
      "Configuration (in /etc/karvel/karveld.toml):\n"
      "  [sign]\n");
  const std::pair<const char*, const char*> k_lines[] = {
      {"local_socket", "\"/run/user/1000/karvel-sign.sock\""},
      {"state_dir", "\"/var/lib/karvel/sign\""},
      {"walletconnect_project_id", "\"<your WalletConnect Cloud project ID>\""},
      {"walletconnect_relay_url", "\"wss://relay.walletconnect.com\""},
      {"allowed_chain_ids", "[1, 8453, 42161]"},
  };
  // {:<25} left-aligns each key in 25 columns so the '=' signs line up.
  for (const auto& [key, value] : k_lines) print(fmt::format("  {:<25}= {}\n", key, value));
  print(
      "\n"
      "karvel-sign is not yet implemented. This placeholder documents the\n"
      "intended pairing flow for future development.\n");
}

}  // namespace karvel::cli
