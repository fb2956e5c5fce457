#pragma once
// Signing keys that phones registered with the daemon, read straight from the daemon's
// SQLite database (never written): the read-only open shared by the database commands, the
// table of keys, and the OpenSSH public-key line of one active Ed25519 key.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/karvel-cli/args.hpp"
#include "apps/karvel-cli/result.hpp"
#include "apps/karvel-cli/sqlite.hpp"
#include "base/table.hpp"
#include "base/uuid.hpp"

namespace karvel::cli {

// Opens the daemon's database read-only, never creating it, with extended result codes and
// a 5000 ms busy timeout. Fails with "cannot open database {path}: {SQLite's text}".
[[nodiscard]] Result<sqlite::Database> open_db_read_only(std::string_view db_path);

// The first n bytes of text, or all of it when shorter; a cut inside a UTF-8 sequence moves
// back to the sequence's start, so the result stays valid UTF-8.
std::string_view prefix_bytes(std::string_view text, std::size_t n);

// The table look of the database listings (keys list, audit list): box borders, "┆"
// between columns, "═" under the header, no line between rows.
base::Table records_table(std::vector<std::string> header);

// The table rendered for standard output: fitted to the terminal's width when descriptor 1
// is a terminal whose width is known, natural widths otherwise.
std::string render_for_stdout(const base::Table& table);

// One row of keys list.
struct KeyRow {
  std::string id;
  std::string device_id;
  std::string device_name;
  std::string name;
  std::string algorithm;
  std::string origin;
  std::string created_at;
  std::optional<std::string> revoked_at;
  bool operator==(const KeyRow&) const = default;
};

// Every key joined with its device, newest first; only device's keys when given. Fails with
// the open error or the database layer's text.
[[nodiscard]] Result<std::vector<KeyRow>> read_key_rows(std::string_view db_path,
                                                        const std::optional<base::Uuid>& device);

// The keys table (styled for a terminal when terminal is true), stored texts escaped.
base::Table keys_table(const std::vector<KeyRow>& rows, bool terminal);

// keys list: the table and "{n} signing key(s) shown.", or "No signing keys found.".
[[nodiscard]] Result<void> keys_list(const KeysList& args);

// "ssh-ed25519 {blob base64} karvel-{key id}" of the active Ed25519 key key_id whose device
// is active too. Fails with "active enrolled workload key not found", "SSH setup currently
// supports Ed25519 workload keys", the JSON reader's or base64 decoder's text, "public key
// fingerprint mismatch", "invalid Ed25519 SSH public blob", "invalid Ed25519 public key",
// "key has no Ed25519 SSH public material", or the open error.
[[nodiscard]] Result<std::string> export_ssh_key(std::string_view db_path,
                                                 const base::Uuid& key_id);

// keys export-ssh: the line of export_ssh_key and a line feed on standard output.
[[nodiscard]] Result<void> print_ssh_public_key(const KeysExportSsh& args);

}  // namespace karvel::cli
