#pragma once
// A thin owner of SQLite connections and prepared statements.
//
// The daemon owns its database; karvel-cli only opens existing files, never creates one,
// waits up to 5 s for the daemon's locks, and takes every value through positional
// parameters. Columns are read with their storage class checked, so a value of the wrong
// type fails the read instead of being converted.

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace karvel::cli::sqlite {

// A failure of the database layer: SQLite's extended result code (0 for a check of our own,
// such as a column of the wrong storage class) and the text shown for it.
struct DbError {
  int code = 0;
  std::string text;

  const std::string& message() const { return text; }
};

template <class T>
using DbResult = std::expected<T, DbError>;

enum class OpenMode {
  read_only,   // SQLITE_OPEN_READONLY
  read_write,  // SQLITE_OPEN_READWRITE, still without SQLITE_OPEN_CREATE
};

inline constexpr int k_busy_timeout_ms = 5000;

// One value bound to a positional parameter.
using Param = std::variant<std::monostate, std::string_view, std::int64_t>;

class Statement;

class Database {
 public:
  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // Opens the existing file at path (a plain path: "file:" names are not read as URIs),
  // without mutex, with extended result codes and the busy timeout. A missing file fails and
  // is not created. Fails with SQLite's message, or "path contains a NUL byte".
  [[nodiscard]] static DbResult<Database> open(std::string_view path, OpenMode mode);

  // Prepares exactly one statement. Fails with SQLite's message.
  [[nodiscard]] DbResult<Statement> prepare(std::string_view sql);

  // Prepares, binds and steps one statement that returns no rows (INSERT, UPDATE).
  [[nodiscard]] DbResult<void> execute(std::string_view sql, std::span<const Param> params);

  // Prepares and binds one query and reads every row it gives with read_row(statement), a
  // DbResult of the row, in the order the query gives them. Fails with the first failure.
  template <class ReadRow>
  [[nodiscard]] auto rows(std::string_view sql, std::span<const Param> params, ReadRow read_row)
      -> DbResult<
          std::vector<typename std::invoke_result_t<ReadRow&, const Statement&>::value_type>>;

  // The number of rows the last INSERT, UPDATE or DELETE changed.
  std::int64_t changes() const;

  sqlite3* handle() const { return m_db; }

 private:
  explicit Database(sqlite3* db) : m_db(db) {}
  sqlite3* m_db = nullptr;
};

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // The number of parameters the statement holds.
  int parameter_count() const;

  // Binds params to the parameters 1..n; their number must equal parameter_count() ("the
  // statement takes {} parameters, {} given"). Texts are copied. Fails with SQLite's
  // message.
  [[nodiscard]] DbResult<void> bind(std::span<const Param> params);

  // Advances to the next row: true when a row is there, false when the statement is done.
  // Fails with SQLite's message.
  [[nodiscard]] DbResult<bool> step();

  // Column readers for the current row, index from 0. Each checks the storage class: TEXT
  // (valid UTF-8) for text, INTEGER for integers; the optional forms also take NULL as
  // absent. Anything else fails with "column {index} `{name}` holds {CLASS}, expected
  // {CLASS}" or "column {index} `{name}` holds text that is not valid UTF-8".
  [[nodiscard]] DbResult<std::string> text(int index) const;
  [[nodiscard]] DbResult<std::optional<std::string>> optional_text(int index) const;
  [[nodiscard]] DbResult<std::int64_t> integer(int index) const;
  [[nodiscard]] DbResult<std::optional<std::int64_t>> optional_integer(int index) const;

  // Reads the columns first, first + 1, ... into fields, in order, with text() or
  // optional_text().
  [[nodiscard]] DbResult<void> texts(std::initializer_list<std::string*> fields,
                                     int first = 0) const;
  [[nodiscard]] DbResult<void> optional_texts(
      std::initializer_list<std::optional<std::string>*> fields, int first = 0) const;

 private:
  friend class Database;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : m_db(db), m_stmt(stmt) {}
  DbError last_error() const;
  DbError column_error(int index, std::string_view problem) const;

  sqlite3* m_db = nullptr;
  sqlite3_stmt* m_stmt = nullptr;
};

template <class ReadRow>
auto Database::rows(std::string_view sql, std::span<const Param> params, ReadRow read_row)
    -> DbResult<
        std::vector<typename std::invoke_result_t<ReadRow&, const Statement&>::value_type>> {
  using Row = typename std::invoke_result_t<ReadRow&, const Statement&>::value_type;
  auto statement = prepare(sql);
  if (!statement) return std::unexpected(std::move(statement).error());
  if (auto bound = statement->bind(params); !bound)
    return std::unexpected(std::move(bound).error());
  std::vector<Row> out;
  for (;;) {
    auto more = statement->step();
    if (!more) return std::unexpected(std::move(more).error());
    if (!*more) return out;
    auto row = read_row(std::as_const(*statement));
    if (!row) return std::unexpected(std::move(row).error());
    out.push_back(std::move(*row));
  }
}

}  // namespace karvel::cli::sqlite
