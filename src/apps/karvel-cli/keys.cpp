/*
 * Reads the daemon's SQLite database, opened read-only, to build two outputs: a printed listing of
 * signing keys joined with their devices, or one OpenSSH public-key line. keys_list runs
 * read_key_rows, then keys_table, then render_for_stdout, then print. print_ssh_public_key calls
 * export_ssh_key, which selects one key whose own row and whose device row both have no revocation
 * time. It then checks the algorithm text, parses the stored public-material JSON and rebuilds the
 * Ed25519 blob through ssh_blob_of. Each failure comes back as a Result carrying a text, and
 * nothing is printed until the result is complete.
 */
#include "apps/karvel-cli/keys.hpp"

#include <fmt/format.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include "apps/karvel-cli/output.hpp"
#include "apps/karvel-cli/style.hpp"
#include "base/base64.hpp"
#include "base/try.hpp"
#include "protocol/json_forms.hpp"
#include "sshagent/agent_proto.hpp"
#include "sshagent/remote_key.hpp"

namespace karvel::cli {
namespace {

// Every failed lookup step in export_ssh_key returns this same text: prepare, bind, no row, or a
// column that cannot be read as text.
constexpr std::string_view k_key_not_found = "active enrolled workload key not found";

// The 51-byte OpenSSH blob of an Ed25519 key begins with these 19 bytes.
constexpr std::array<std::uint8_t, 19> k_ed25519_blob_prefix{
    0, 0, 0, 11, 's', 's', 'h', '-', 'e', 'd', '2', '5', '5', '1', '9', 0, 0, 0, 32};
// The 19 prefix bytes plus the 32 key bytes give 51.
constexpr std::size_t k_ed25519_blob_size = k_ed25519_blob_prefix.size() + 32;

// The size is tested first, so std::equal never reads past the end of a shorter blob.
bool is_ed25519_blob(base::ByteView blob) {
  return blob.size() == k_ed25519_blob_size &&
         std::equal(k_ed25519_blob_prefix.begin(), k_ed25519_blob_prefix.end(), blob.begin());
}

// The 51-byte blob of a key's public material.
[[nodiscard]] Result<base::Bytes> ssh_blob_of(const protocol::KeyPublicMaterial& material) {
  namespace m = protocol::material;
  // Fingerprint form: the decoded blob is accepted only if the fingerprint recomputed from it
  // equals the stored one and it still has the exact Ed25519 shape.
  if (const auto* fp = std::get_if<m::SshFingerprint>(&material)) {
    auto blob = base::base64_decode(fp->pubkey_blob_b64);
    if (!blob) return std::unexpected(blob.error().message());
    if (sshagent::ssh_fingerprint(*blob) != fp->fingerprint) {
      return std::unexpected(std::string("public key fingerprint mismatch"));
    }
    if (!is_ed25519_blob(*blob))
      return std::unexpected(std::string("invalid Ed25519 SSH public blob"));
    return std::move(*blob);
  }
  // Raw form: 32 bare key bytes. The blob is built by putting the fixed prefix in front, giving 19
  // + 32 = 51 bytes.
  if (const auto* raw = std::get_if<m::Raw>(&material)) {
    auto key = base::base64_decode(raw->bytes_b64);
    if (!key) return std::unexpected(key.error().message());
    if (key->size() != 32) return std::unexpected(std::string("invalid Ed25519 public key"));
    base::Bytes blob(k_ed25519_blob_prefix.begin(), k_ed25519_blob_prefix.end());
    blob.insert(blob.end(), key->begin(), key->end());
    return blob;
  }
  // Any other variant of the public material has no Ed25519 key to offer.
  return std::unexpected(std::string("key has no Ed25519 SSH public material"));
}

}  // namespace

// The error is wrapped with the path so the operator can tell which file failed to open.
Result<sqlite::Database> open_db_read_only(std::string_view db_path) {
  auto db = sqlite::Database::open(db_path, sqlite::OpenMode::read_only);
  if (!db) {
    return std::unexpected(
        std::string(fmt::format("cannot open database {}: {}", db_path, db.error().message())));
  }
  return std::move(*db);
}

// Moves n back while the byte at n is a UTF-8 continuation byte (10xxxxxx), so the cut lands
// before a lead byte. Example: "héllo" is h, 0xC3, 0xA9, l, l, o; with n = 2, text[2] is 0xA9, so
// n becomes 1 and the result is "h". The size test above keeps text[n] in range.
std::string_view prefix_bytes(std::string_view text, std::size_t n) {
  if (text.size() <= n) return text;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xc0) == 0x80) --n;
  return text.substr(0, n);
}

base::Table records_table(std::vector<std::string> header) {
  base::Table table(base::k_table_preset_records);
  table.set_header(std::move(header));
  return table;
}

// The width comes from TIOCGWINSZ on descriptor 1. A failed ioctl or a reported width of 0 leaves
// it unset, and render then uses natural widths.
std::string render_for_stdout(const base::Table& table) {
  std::optional<std::size_t> width;
  if (stdout_is_terminal()) {
    winsize size{};
    if (::ioctl(1, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) width = size.ws_col;
  }
  return table.render(width);
}

Result<std::vector<KeyRow>> read_key_rows(std::string_view db_path,
                                          const std::optional<base::Uuid>& device) {
  KARVEL_TRY_ASSIGN(auto db, open_db_read_only(db_path));
  // WHERE 1=1 lets the optional device filter be appended with a plain AND.
  std::string sql =
      "SELECT k.id, k.device_id, d.name, k.name, k.algorithm, k.origin, k.created_at, "
      "k.revoked_at FROM signing_keys k JOIN devices d ON d.id = k.device_id WHERE 1=1";
  // device_text lives outside the if, so the string_view stored in params still points at live
  // storage when the query runs.
  const std::string device_text = device ? device->to_string() : std::string();
  std::vector<sqlite::Param> params;
  if (device) {
    sql += " AND k.device_id = ?";
    params.emplace_back(std::string_view(device_text));
  }
  sql += " ORDER BY k.created_at DESC";

  auto rows =
      db.rows(sql, params, [](const sqlite::Statement& statement) -> sqlite::DbResult<KeyRow> {
        KeyRow row;
        // Columns 0 to 6 are read in SELECT order, so this field list must match the column list
        // of the query.
        if (auto r = statement.texts({&row.id, &row.device_id, &row.device_name, &row.name,
                                      &row.algorithm, &row.origin, &row.created_at});
            !r) {
          return std::unexpected(std::move(r).error());
        }
        // revoked_at is column 7 and goes into the optional field; keys_table shows an empty one
        // as active.
        if (auto r = statement.optional_texts({&row.revoked_at}, 7); !r) {
          return std::unexpected(std::move(r).error());
        }
        return row;
      });
  if (!rows) return std::unexpected(rows.error().message());
  return std::move(*rows);
}

// Ids are cut to 8 bytes and timestamps to 19 through prefix_bytes, so no cut splits a UTF-8
// sequence. Each stored text passes escape_controls before it can reach a terminal.
base::Table keys_table(const std::vector<KeyRow>& rows, bool terminal) {
  base::Table table =
      records_table({"Key ID", "Device", "Name", "Algorithm", "Origin", "Created", "Status"});
  for (const KeyRow& row : rows) {
    table.add_row({
        escape_controls(prefix_bytes(row.id, 8)),
        escape_controls(fmt::format("{} ({})", row.device_name, prefix_bytes(row.device_id, 8))),
        escape_controls(row.name),
        escape_controls(row.algorithm),
        escape_controls(row.origin),
        escape_controls(prefix_bytes(row.created_at, 19)),
        // The revocation time is the daemon's text too: escaped before it is coloured.
        row.revoked_at
            ? styled(fmt::format("revoked {}", escape_controls(prefix_bytes(*row.revoked_at, 19))),
                     31, terminal)
            : styled("active", 32, terminal),
    });
  }
  return table;
}

Result<void> keys_list(const KeysList& args) {
  KARVEL_TRY_ASSIGN(const auto rows, read_key_rows(args.db_path, args.device));
  // An empty result is a success with a message, not an error.
  if (rows.empty()) {
    print("No signing keys found.\n");
    return {};
  }
  print(render_for_stdout(keys_table(rows, stdout_is_terminal())) + "\n");
  print(fmt::format("{} signing key(s) shown.\n", rows.size()));
  return {};
}

Result<std::string> export_ssh_key(std::string_view db_path, const base::Uuid& key_id) {
  KARVEL_TRY_ASSIGN(auto db, open_db_read_only(db_path));
  const std::string id = key_id.to_string();
  const sqlite::Param params[] = {std::string_view(id)};
  std::string algorithm;
  std::string public_material;
  {
    // The query requires both the key and its device to be unrevoked, so a key of a revoked device
    // cannot be exported.
    auto statement = db.prepare(
        "SELECT k.algorithm, k.public_material FROM signing_keys k JOIN devices d ON "
        "d.id=k.device_id WHERE k.id=? AND k.revoked_at IS NULL AND d.revoked_at IS NULL");
    if (!statement || !statement->bind(params))
      return std::unexpected(std::string(k_key_not_found));
    auto row = statement->step();
    // An outer failure means step() failed, and an inner false means no row matched; both report
    // not found.
    if (!row || !*row) return std::unexpected(std::string(k_key_not_found));
    auto a = statement->text(0);
    auto p = statement->text(1);
    if (!a || !p) return std::unexpected(std::string(k_key_not_found));
    algorithm = std::move(*a);
    public_material = std::move(*p);
  }
  // The stored algorithm text must equal "Ed25519" exactly.
  if (algorithm != "Ed25519") {
    return std::unexpected(std::string("SSH setup currently supports Ed25519 workload keys"));
  }
  auto material = protocol::read_key_public_material_json(public_material);
  if (!material) return std::unexpected(material.error().to_string());
  KARVEL_TRY_ASSIGN(const auto blob, ssh_blob_of(*material));
  // The comment field uses the full key id, unlike the 8-byte prefix shown in the listing.
  return fmt::format("ssh-ed25519 {} karvel-{}", base::base64_encode(blob), id);
}

Result<void> print_ssh_public_key(const KeysExportSsh& args) {
  KARVEL_TRY_ASSIGN(const auto line, export_ssh_key(args.db_path, args.key_id));
  print(line + "\n");
  return {};
}

}  // namespace karvel::cli
