/*
 * Tests the CLI's signing-key commands against a throwaway SQLite file laid out like the audit
 * database. export_ssh_key turns a stored key row into an OpenSSH public key line or a refusal.
 * read_key_rows with keys_table lists keys with their device, and prefix_bytes shortens ids.
 * KeysDb creates the schema and two devices, one of them revoked, and every helper call opens its
 * own connection, so rows added between calls are seen by the next export or listing. Key material
 * is stored as JSON text built here, with blobs and fingerprints computed by the same encoding
 * rules the exporter must check.
 */
#include "apps/karvel-cli/keys.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "base/base64.hpp"
#include "crypto/sha.hpp"
#include "support/standin.hpp"

namespace karvel::cli {
namespace {

namespace fs = std::filesystem;

// Only the columns the commands read are created; add_key and the raw INSERTs below fill them by
// position, so this column order must not change.
const char* const k_schema =
    "CREATE TABLE devices (id TEXT PRIMARY KEY, name TEXT, revoked_at TEXT);"
    "CREATE TABLE signing_keys (id TEXT PRIMARY KEY, device_id TEXT, name TEXT, algorithm TEXT,"
    " origin TEXT, created_at TEXT, revoked_at TEXT, public_material TEXT);";

constexpr std::string_view k_device = "0190f2c4-0000-7000-8000-00000000d001";
constexpr std::string_view k_revoked_device = "0190f2c4-0000-7000-8000-00000000d002";

class KeysDb {
 public:
  // Seeds two devices: k_device is active and k_revoked_device has a revoked_at time, which the
  // refusal and listing tests rely on.
  KeysDb() : m_path(m_dir.path() / "audit.db") {
    exec(k_schema);
    exec(
        fmt::format("INSERT INTO devices VALUES ('{}', 'pixel', NULL), ('{}', 'old', "
                    "'2024-01-01T00:00:00Z');",
                    k_device, k_revoked_device));
  }
  const fs::path& path() const { return m_path; }

  // Opens a fresh connection on each call and closes it before throwing, so a failed statement
  // leaves no handle open; the SQLite error text is copied before sqlite3_free releases it, and
  // the statement is appended to the message.
  void exec(const std::string& sql) {
    sqlite3* db = nullptr;
    if (sqlite3_open(m_path.c_str(), &db) != SQLITE_OK) throw std::runtime_error("open");
    char* error = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    const std::string text = error ? error : "";
    sqlite3_free(error);
    sqlite3_close(db);
    if (rc != SQLITE_OK) throw std::runtime_error(text + ": " + sql);
  }

  // A key row; material is put in as an SQL literal (or NULL).
  void add_key(std::string_view id, std::string_view device, std::string_view algorithm,
               std::string_view material_sql, std::string_view revoked_sql = "NULL") {
    // Values go in column order: id, device_id, a fixed name 'yubikey', algorithm, a fixed origin
    // 'phone', a fixed creation time, then revoked_sql and material_sql spliced in unquoted, which
    // is why callers pass SQL literals such as NULL or the output of sql_text.
    exec(
        fmt::format("INSERT INTO signing_keys VALUES ('{}', '{}', 'yubikey', '{}', 'phone', "
                    "'2024-05-01T10:00:00Z', {}, {});",
                    id, device, algorithm, revoked_sql, material_sql));
  }

 private:
  // Must stay declared before m_path, whose initializer reads m_dir.path().
  testing::TempDir m_dir;
  fs::path m_path;
};

// Raw key bytes 1, 2, ..., n, base64-encoded; for n = 32 these are the same bytes blob_b64(32)
// appends, so a Raw row and an SshFingerprint row can describe one key.
std::string key_bytes_b64(std::size_t n) {
  base::Bytes key(n);
  for (std::size_t i = 0; i < n; ++i) key[i] = static_cast<std::uint8_t>(i + 1);
  return base::base64_encode(key);
}

// Builds an SSH wire-format public key blob: a 4-byte big-endian length 11, the 11-byte algorithm
// name, a 4-byte length with key_size in its low byte only (enough below 256), then bytes
// 1..key_size. For key_size 32 that is 4 + 11 + 4 + 32 = 51 bytes, which base64 encodes to 68
// characters with no padding.
std::string blob_b64(std::size_t key_size) {
  base::Bytes blob = {0,
                      0,
                      0,
                      11,
                      's',
                      's',
                      'h',
                      '-',
                      'e',
                      'd',
                      '2',
                      '5',
                      '5',
                      '1',
                      '9',
                      0,
                      0,
                      0,
                      static_cast<std::uint8_t>(key_size)};
  for (std::size_t i = 0; i < key_size; ++i) blob.push_back(static_cast<std::uint8_t>(i + 1));
  return base::base64_encode(blob);
}

// OpenSSH-style fingerprint: SHA-256 of the decoded blob, base64 with trailing '=' removed (a
// 32-byte digest encodes to 44 characters, 43 once stripped), prefixed with SHA256:. It
// dereferences the decode result, so it is only for base64 known to be valid.
std::string fingerprint_b64(const std::string& b64) {
  std::string fp = base::base64_encode(crypto::sha256(*base::base64_decode(b64)));
  while (fp.back() == '=') fp.pop_back();
  return "SHA256:" + fp;
}

// Turns text into an SQL string literal by doubling each single quote, e.g. it's becomes 'it''s';
// the wrapping is what add_key's unquoted splice needs.
std::string sql_text(const std::string& text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

TEST(ExportSshKey, BuildsTheLineFromRawAndFingerprintedMaterial) {
  KeysDb db;
  const std::string blob = blob_b64(32);
  db.add_key("0190f2c4-0000-7000-8000-000000000001", k_device, "Ed25519",
             sql_text(R"({"kind":"Raw","bytes_b64":")" + key_bytes_b64(32) + R"("})"));
  db.add_key("0190f2c4-0000-7000-8000-000000000002", k_device, "Ed25519",
             sql_text(R"({"pubkey_blob_b64":")" + blob + R"(","fingerprint":")" +
                      fingerprint_b64(blob) + R"(","kind":"SshFingerprint"})"));
  const std::string expected_blob = blob;
  // Both rows must give the same line because the Raw key and the blob hold the same 32 bytes. The
  // second id is written in capitals without hyphens, yet it parses to the stored lower-case id,
  // and the line's comment uses the canonical to_string form.
  for (const char* id :
       {"0190f2c4-0000-7000-8000-000000000001", "0190F2C4000070008000000000000002"}) {
    auto line = export_ssh_key(db.path().string(), *base::Uuid::parse(id));
    ASSERT_TRUE(line) << line.error();
    EXPECT_EQ(*line,
              "ssh-ed25519 " + expected_blob + " karvel-" + base::Uuid::parse(id)->to_string());
    EXPECT_TRUE(line->starts_with("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAI"));
  }
}

TEST(ExportSshKey, Refusals) {
  KeysDb db;
  const std::string blob = blob_b64(32);
  const std::string fp = fingerprint_b64(blob);
  auto fingerprinted = [](const std::string& b, const std::string& f) {
    return sql_text(R"({"kind":"SshFingerprint","fingerprint":")" + f + R"(","pubkey_blob_b64":")" +
                    b + R"("})");
  };
  // Upper-cases the whole fingerprint, prefix included, so it differs from the stored form only in
  // letter case.
  std::string upper_fp = fp;
  for (char& c : upper_fp) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The Secp256k1 row with non-JSON material fails on its algorithm, so the algorithm is checked
  // before that material is parsed. The algorithm and the stored fingerprint are compared exactly,
  // so lower case, capitals or an extra '=' are refused. A blob whose fingerprint matches is still
  // refused when its key is 31 bytes, and base64 and JSON errors surface with the decoder's own
  // text.
  const struct {
    const char* name;
    const char* id;
    std::string_view device;
    const char* algorithm;
    std::string material;
    const char* revoked;
    std::string message;
  } cases[] = {
      {"key revoked", "01", k_device, "Ed25519", fingerprinted(blob, fp), "'2024-06-01T00:00:00Z'",
       "active enrolled workload key not found"},
      {"device revoked", "02", k_revoked_device, "Ed25519", fingerprinted(blob, fp), "NULL",
       "active enrolled workload key not found"},
      {"no public material", "03", k_device, "Ed25519", "NULL", "NULL",
       "active enrolled workload key not found"},
      {"Secp256k1 key", "04", k_device, "Secp256k1", "'not json'", "NULL",
       "SSH setup currently supports Ed25519 workload keys"},
      {"algorithm in lower case", "05", k_device, "ed25519", fingerprinted(blob, fp), "NULL",
       "SSH setup currently supports Ed25519 workload keys"},
      {"unknown material kind", "06", k_device, "Ed25519", "'{\"kind\":\"Rsa\"}'", "NULL",
       "unknown variant `Rsa`, expected one of `SshFingerprint`, `EvmAddress`, `X509SpkiSha256`, "
       "`Raw` at line 1 column 13"},
      {"fingerprint in capitals", "07", k_device, "Ed25519", fingerprinted(blob, upper_fp), "NULL",
       "public key fingerprint mismatch"},
      {"fingerprint with padding", "08", k_device, "Ed25519", fingerprinted(blob, fp + "="), "NULL",
       "public key fingerprint mismatch"},
      {"blob of a 31-byte key", "09", k_device, "Ed25519",
       fingerprinted(blob_b64(31), fingerprint_b64(blob_b64(31))), "NULL",
       "invalid Ed25519 SSH public blob"},
      {"blob not base64", "10", k_device, "Ed25519", fingerprinted("AAAA*", fp), "NULL",
       "Invalid symbol 42, offset 4."},
      {"raw key of 33 bytes", "11", k_device, "Ed25519",
       sql_text(R"({"kind":"Raw","bytes_b64":")" + key_bytes_b64(33) + "\"}"), "NULL",
       "invalid Ed25519 public key"},
      {"raw key with bad padding", "12", k_device, "Ed25519",
       sql_text(R"({"kind":"Raw","bytes_b64":"AAA"})"), "NULL", "Invalid padding"},
      {"EVM address material", "13", k_device, "Ed25519",
       sql_text(R"({"kind":"EvmAddress","address_hex":"0xab"})"), "NULL",
       "key has no Ed25519 SSH public material"},
      {"X.509 digest material", "14", k_device, "Ed25519",
       sql_text(R"({"kind":"X509SpkiSha256","digest_hex":"ab"})"), "NULL",
       "key has no Ed25519 SSH public material"},
  };
  // Each case adds its own row, with id suffix 01 to 14, to the one shared database; earlier rows
  // stay present but never match a later lookup.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::string("0190f2c4-0000-7000-8000-0000000000") + c.id;
    db.add_key(id, c.device, c.algorithm, c.material, c.revoked);
    auto line = export_ssh_key(db.path().string(), *base::Uuid::parse(id));
    ASSERT_FALSE(line);
    EXPECT_EQ(line.error(), c.message);
  }
  // Ids are compared as text: a row stored in capitals is not found.
  db.add_key("0190F2C4-0000-7000-8000-0000000000AA", k_device, "Ed25519", fingerprinted(blob, fp));
  EXPECT_EQ(
      export_ssh_key(db.path().string(), *base::Uuid::parse("0190f2c4-0000-7000-8000-0000000000aa"))
          .error(),
      "active enrolled workload key not found");
}

// A missing file is reported with SQLite's own text and stays absent, so the export must not open
// in a create mode; the open fails before any id is looked up.
TEST(ExportSshKey, MissingDatabaseIsNotCreated) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "none.db";
  auto line = export_ssh_key(path.string(), base::Uuid{});
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error(),
            "cannot open database " + path.string() + ": unable to open database file");
  EXPECT_FALSE(fs::exists(path));
}

TEST(KeysList, RowsNewestFirstWithEscapedTextsAndStatus) {
  KeysDb db;
  db.exec(fmt::format(
      "INSERT INTO signing_keys VALUES ('abc', '{0}', 'old\x1b[2Jkey', 'Ed25519', 'phone', "
      "'2024-01-01T00:00:00.123Z', NULL, NULL),"
      "('0190f2c4-0000-7000-8000-000000000002', '{1}', 'new', 'Ed25519', 'yubikey', "
      "'2024-05-01T10:00:00Z', '2024-06-01T12:30:45.5Z', NULL),"
      "('0190f2c4-0000-7000-8000-000000000003', 'no-such-device', 'orphan', 'Ed25519', 'x', "
      "'2024-07-01T00:00:00Z', NULL, NULL);",
      k_device, k_revoked_device));
  // Only two of the three rows have a device in devices. The orphan row, although newest, is
  // dropped, and the rest come newest created_at first, so 'new' (May) precedes 'abc' (January).
  // Keys of a revoked device are still listed.
  auto rows = read_key_rows(db.path().string(), std::nullopt);
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 2u);  // the key without a device row is not listed
  EXPECT_EQ((*rows)[0].name, "new");
  EXPECT_EQ(keys_table(*rows, false).render(),
            "┌──────────┬──────────────────┬─────────────────┬───────────┬─────────┬────────────"
            "─────────┬─────────────────────────────┐\n"
            "│ Key ID   ┆ Device           ┆ Name            ┆ Algorithm ┆ Origin  ┆ Created    "
            "         ┆ Status                      │\n"
            "╞══════════╪══════════════════╪═════════════════╪═══════════╪═════════╪════════════"
            "═════════╪═════════════════════════════╡\n"
            "│ 0190f2c4 ┆ old (0190f2c4)   ┆ new             ┆ Ed25519   ┆ yubikey ┆ 2024-05-01T"
            "10:00:00 ┆ revoked 2024-06-01T12:30:45 │\n"
            "│ abc      ┆ pixel (0190f2c4) ┆ old\\u{1b}[2Jkey ┆ Ed25519   ┆ phone   ┆ 2024-01-01T"
            "00:00:00 ┆ active                      │\n"
            "└──────────┴──────────────────┴─────────────────┴───────────┴─────────┴────────────"
            "─────────┴─────────────────────────────┘");
  // With colour on, the active status is wrapped in the green SGR sequence and a reset.
  EXPECT_EQ(keys_table(*rows, true).render().find("\x1b[32mactive\x1b[0m") != std::string::npos,
            true);

  // Filtering matches the device_id column, so only the key of the revoked device remains.
  auto filtered = read_key_rows(db.path().string(), *base::Uuid::parse(k_revoked_device));
  ASSERT_TRUE(filtered);
  ASSERT_EQ(filtered->size(), 1u);
  EXPECT_EQ((*filtered)[0].name, "new");
}

TEST(KeysList, AnyColumnOfTheWrongClassFailsTheWholeList) {
  KeysDb db;
  db.exec(fmt::format(
      "INSERT INTO signing_keys VALUES ('a', '{0}', 'k', 'Ed25519', 'phone', '2024', NULL, NULL),"
      "('b', '{0}', X'00', 'Ed25519', 'phone', '2023', NULL, NULL);",
      k_device));
  // Row b's name is a BLOB; instead of skipping that row, read_key_rows fails the whole list and
  // names the column by index and name.
  auto rows = read_key_rows(db.path().string(), std::nullopt);
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error(), "column 3 `name` holds BLOB, expected TEXT");
}

// prefix_bytes keeps at most 8 bytes and backs off to the start of a multi-byte UTF-8 character. é
// at bytes 7-8 leaves 7 bytes, and € at bytes 6-8 leaves 6. A character starting at byte 8 is
// dropped whole.
TEST(PrefixBytes, CutsBackToACharacterBoundary) {
  EXPECT_EQ(prefix_bytes("abc", 8), "abc");
  EXPECT_EQ(prefix_bytes("0190f2c4-0000", 8), "0190f2c4");
  EXPECT_EQ(prefix_bytes("abcdefgé", 8), "abcdefg");  // é would straddle the cut
  EXPECT_EQ(prefix_bytes("abcdef€x", 8), "abcdef");
  EXPECT_EQ(prefix_bytes("abcdefgh€", 8), "abcdefgh");
}

}  // namespace
}  // namespace karvel::cli
