/*
 * Tests the CLI's SQLite wrapper on files made in temporary directories. It covers Database::open
 * in both modes, execute and changes, and prepare with positional bind and step. It also covers
 * the typed column readers, rows mapping each result row through a reader, and the busy wait on a
 * locked file. Fixtures are written with the plain SQLite C API, since the wrapper never creates
 * files. Errors carry SQLite's extended result code and a message, and several tests pin both.
 */
#include "apps/karvel-cli/sqlite.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/standin.hpp"

namespace karvel::cli::sqlite {
namespace {

namespace fs = std::filesystem;

// Creates a database file with the statements given, through SQLite itself.
void make_db(const fs::path& path, const char* sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) throw std::runtime_error("open");
  char* error = nullptr;
  // The error text is copied before sqlite3_free and the handle is closed before any throw, so a
  // bad fixture leaks no connection.
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &error);
  const std::string text = error ? error : "";
  sqlite3_free(error);
  sqlite3_close(db);
  if (rc != SQLITE_OK) throw std::runtime_error(text);
}

// A read-only connection to a database made in dir with the statements given.
Database read_only_db(const testing::TempDir& dir, const char* sql) {
  const fs::path path = dir.path() / "t.db";
  make_db(path, sql);
  // The Database refers to a file inside dir, so callers declare dir first and let it outlive the
  // returned connection.
  auto db = Database::open(path.string(), OpenMode::read_only);
  if (!db) throw std::runtime_error(db.error().message());
  return std::move(*db);
}

TEST(Sqlite, NeverCreatesAMissingFileInEitherMode) {
  testing::TempDir dir;
  // Both modes must fail with SQLITE_CANTOPEN on a missing path and leave it absent.
  for (const OpenMode mode : {OpenMode::read_only, OpenMode::read_write}) {
    const fs::path path = dir.path() / "missing.db";
    auto db = Database::open(path.string(), mode);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().message(), "unable to open database file");
    EXPECT_EQ(db.error().code, SQLITE_CANTOPEN);
    EXPECT_FALSE(fs::exists(path));
  }
  // A "file:" name is a relative path, not a URI that could ask for another mode.
  const fs::path cwd = fs::current_path();
  // The working directory is the test directory only for this one call and is restored at once; a
  // file created under that literal relative name would land in dir, where the emptiness check
  // sees it.
  fs::current_path(dir.path());
  auto uri = Database::open("file:x.db?mode=rwc", OpenMode::read_write);
  fs::current_path(cwd);
  EXPECT_FALSE(uri);
  EXPECT_TRUE(fs::is_empty(dir.path()));
  // The C API reads paths only up to the first NUL, so a name with an embedded NUL is refused
  // before opening instead of opening "a".
  EXPECT_EQ(Database::open(std::string_view("a\0b", 3), OpenMode::read_only).error().message(),
            "path contains a NUL byte");
}

TEST(Sqlite, ReadOnlyRefusesWritesAndReadWriteWrites) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "t.db";
  make_db(path, "CREATE TABLE t (a TEXT);");
  // One bound parameter, reused for every insert below.
  const Param row[] = {std::string_view("x")};

  auto ro = Database::open(path.string(), OpenMode::read_only);
  ASSERT_TRUE(ro);
  auto refused = ro->execute("INSERT INTO t VALUES (?)", row);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, SQLITE_READONLY);  // the extended code has no other bits
  EXPECT_EQ(refused.error().message(), "attempt to write a readonly database");

  auto rw = Database::open(path.string(), OpenMode::read_write);
  ASSERT_TRUE(rw);
  ASSERT_TRUE(rw->execute("INSERT INTO t VALUES (?)", row));
  // changes reports the rows touched by the last execute.
  EXPECT_EQ(rw->changes(), 1);
  // Extended result codes: a constraint failure says which constraint.
  ASSERT_TRUE(rw->execute("CREATE TABLE u (a TEXT PRIMARY KEY)", {}));
  ASSERT_TRUE(rw->execute("INSERT INTO u VALUES (?)", row));
  auto duplicate = rw->execute("INSERT INTO u VALUES (?)", row);
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().code, SQLITE_CONSTRAINT_PRIMARYKEY);
}

TEST(Sqlite, ParametersArePositionalAndCounted) {
  testing::TempDir dir;
  Database db =
      read_only_db(dir, "CREATE TABLE t (a TEXT, n INTEGER); INSERT INTO t VALUES ('it''s', 7);");
  // Two ? placeholders; bind must get exactly that many values, in order.
  auto statement = db.prepare("SELECT n FROM t WHERE a = ? AND n < ?");
  ASSERT_TRUE(statement);
  EXPECT_EQ(statement->parameter_count(), 2);
  const Param one[] = {std::string_view("it's")};
  EXPECT_EQ(statement->bind(one).error().message(), "the statement takes 2 parameters, 1 given");
  // A quote in a bound value is data, never SQL.
  const Param two[] = {std::string_view("it's"), std::int64_t{8}};
  ASSERT_TRUE(statement->bind(two));
  // The stored value 'it''s' is it's, which equals the bound text, and 7 < 8 holds, so exactly one
  // row comes back.
  ASSERT_EQ(statement->step(), true);
  EXPECT_EQ(statement->integer(0), 7);
  EXPECT_EQ(statement->step(), false);

  // prepare refuses a second statement after the first and passes on SQLite's own text for compile
  // errors.
  EXPECT_EQ(db.prepare("SELECT 1; DROP TABLE t").error().message(), "more than one SQL statement");
  EXPECT_EQ(db.prepare("SELECT nope FROM t").error().message(), "no such column: nope");
}

TEST(Sqlite, RowsComeInOrderAndTheFirstBadOneFails) {
  testing::TempDir dir;
  Database db =
      read_only_db(dir,
                   "CREATE TABLE t (a, b, c);"
                   "INSERT INTO t VALUES ('x', 'y', 'p'), ('z', 'w', NULL), (1, 'v', NULL);");
  using Row = std::pair<std::string, std::optional<std::string>>;
  // Reads columns 0 and 1 as required text and column 2, passed as the start index, as optional
  // text, forwarding the first error.
  auto read = [](const Statement& statement) -> DbResult<Row> {
    std::string a, b;
    std::optional<std::string> c;
    if (auto r = statement.texts({&a, &b}); !r) return std::unexpected(std::move(r).error());
    if (auto r = statement.optional_texts({&c}, 2); !r)
      return std::unexpected(std::move(r).error());
    return Row{a + b, c};
  };
  const Param below[] = {std::int64_t{3}};
  // rowid < 3 selects only the first two rows; they keep ORDER BY order, and NULL in c becomes
  // nullopt.
  auto two = db.rows("SELECT a, b, c FROM t WHERE rowid < ? ORDER BY rowid", below, read);
  ASSERT_TRUE(two) << two.error().message();
  EXPECT_EQ(*two, (std::vector<Row>{{"xy", "p"}, {"zw", std::nullopt}}));
  // Without the filter the third row's a is the integer 1, and the whole call fails with that
  // row's error instead of returning the first two rows.
  EXPECT_EQ(db.rows("SELECT a, b, c FROM t ORDER BY rowid", {}, read).error().message(),
            "column 0 `a` holds INTEGER, expected TEXT");
  // Parameter counting applies to rows as well as to bind.
  EXPECT_EQ(db.rows("SELECT a, b, c FROM t WHERE rowid < ?", {}, read).error().message(),
            "the statement takes 1 parameters, 0 given");
  EXPECT_EQ(db.rows("SELECT nope FROM t", {}, read).error().message(), "no such column: nope");
}

TEST(Sqlite, ColumnsMustHoldTheirStorageClass) {
  testing::TempDir dir;
  // CAST(X'ff' AS TEXT) stores a TEXT value that is not valid UTF-8; each other row holds one
  // storage class.
  Database db = read_only_db(
      dir,
      "CREATE TABLE t (v);"
      "INSERT INTO t VALUES ('text'), (5), (2.5), (X'00ff'), (NULL), (CAST(X'ff' AS TEXT));");
  // The error messages quote the alias value, not the column name v.
  auto statement = db.prepare("SELECT v AS value FROM t ORDER BY rowid");
  ASSERT_TRUE(statement);
  struct Expect {
    std::string text, optional_text, integer, optional_integer;  // "" means success
  };
  // No reader converts between classes. text accepts only valid UTF-8 TEXT and integer only
  // INTEGER, while the optional_ forms also take NULL as empty.
  const Expect rows[] = {
      {"", "", "column 0 `value` holds TEXT, expected INTEGER",
       "column 0 `value` holds TEXT, expected INTEGER"},
      {"column 0 `value` holds INTEGER, expected TEXT",
       "column 0 `value` holds INTEGER, expected TEXT", "", ""},
      {"column 0 `value` holds REAL, expected TEXT", "column 0 `value` holds REAL, expected TEXT",
       "column 0 `value` holds REAL, expected INTEGER",
       "column 0 `value` holds REAL, expected INTEGER"},
      {"column 0 `value` holds BLOB, expected TEXT", "column 0 `value` holds BLOB, expected TEXT",
       "column 0 `value` holds BLOB, expected INTEGER",
       "column 0 `value` holds BLOB, expected INTEGER"},
      {"column 0 `value` holds NULL, expected TEXT", "",
       "column 0 `value` holds NULL, expected INTEGER", ""},
      {"column 0 `value` holds text that is not valid UTF-8",
       "column 0 `value` holds text that is not valid UTF-8",
       "column 0 `value` holds TEXT, expected INTEGER",
       "column 0 `value` holds TEXT, expected INTEGER"},
  };
  auto text_of = [](const auto& result) {
    return result ? std::string() : result.error().message();
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    ASSERT_EQ(statement->step(), true) << i;
    EXPECT_EQ(text_of(statement->text(0)), rows[i].text) << i;
    EXPECT_EQ(text_of(statement->optional_text(0)), rows[i].optional_text) << i;
    EXPECT_EQ(text_of(statement->integer(0)), rows[i].integer) << i;
    EXPECT_EQ(text_of(statement->optional_integer(0)), rows[i].optional_integer) << i;
  }
  EXPECT_EQ(statement->step(), false);
}

TEST(Sqlite, WaitsForALockThenReportsBusy) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "t.db";
  make_db(path, "CREATE TABLE t (a TEXT);");
  // Another connection holds the write lock for the whole test: a writer waits out the
  // busy timeout and then fails with SQLite's busy text.
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  auto db = Database::open(path.string(), OpenMode::read_write);
  ASSERT_TRUE(db);
  // Timing the call checks that execute waited out the busy timeout, with 100 ms of slack, instead
  // of failing at once.
  const auto start = std::chrono::steady_clock::now();
  auto blocked = db->execute("INSERT INTO t VALUES ('x')", {});
  const auto waited = std::chrono::steady_clock::now() - start;
  // The lock is released before the ASSERTs, which return early on failure and would otherwise
  // leave the holder open.
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(), "database is locked");
  // The low byte of an extended result code is its primary code, so this holds for any SQLITE_BUSY
  // variant.
  EXPECT_EQ(blocked.error().code & 0xff, SQLITE_BUSY);
  EXPECT_GE(waited, std::chrono::milliseconds(k_busy_timeout_ms - 100));
}

}  // namespace
}  // namespace karvel::cli::sqlite
