/*
 * Wraps SQLite connection and statement handles in move-only owners that close or finalize them on
 * destruction, and turns every SQLite failure into a DbError holding the code and the message.
 * Database::open yields the connection, and prepare yields a Statement that keeps the connection
 * pointer only to read error text, never closing it. Use runs prepare, then bind, then step
 * repeatedly, reading columns after each step that returned true; execute and rows run that
 * sequence for the caller. The column readers check a value's storage class before reading it, so
 * no implicit SQLite conversion takes place.
 */
#include "apps/karvel-cli/sqlite.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <utility>

#include "base/utf8.hpp"

namespace karvel::cli::sqlite {
namespace {

// Gives the storage class its name for error text; any code other than the four listed,
// SQLITE_NULL included, reads as "NULL".
std::string_view storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "INTEGER";
    case SQLITE_FLOAT:
      return "REAL";
    case SQLITE_TEXT:
      return "TEXT";
    case SQLITE_BLOB:
      return "BLOB";
    default:
      return "NULL";
  }
}

// With a handle, sqlite3_errmsg gives the text of that connection's latest failure; with none,
// only the generic text of the code is available.
DbError error_of(sqlite3* db, int code) {
  return DbError{code, db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code)};
}

}  // namespace

// --- Database ------------------------------------------------------------------------------

Database::Database(Database&& other) noexcept : m_db(std::exchange(other.m_db, nullptr)) {}

// The handle this object held is closed before the other's is taken; the self-check keeps a
// self-move from closing the handle it would then keep. A moved-from object holds null, which
// sqlite3_close_v2 accepts.
Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    sqlite3_close_v2(m_db);
    m_db = std::exchange(other.m_db, nullptr);
  }
  return *this;
}

Database::~Database() {
  sqlite3_close_v2(m_db);
}

DbResult<Database> Database::open(std::string_view path, OpenMode mode) {
  // The path reaches SQLite as a C string, so an embedded NUL would cut it short and open some
  // other file.
  if (path.find('\0') != std::string_view::npos) {
    return std::unexpected(DbError{SQLITE_CANTOPEN, "path contains a NUL byte"});
  }
  // This SQLite reads names that begin with "file:" as URIs, whose query can pick another
  // mode or VFS; such a name is only ever a relative path here.
  std::string name = path.starts_with("file:") ? "./" + std::string(path) : std::string(path);
  // Without SQLITE_OPEN_CREATE a missing file fails instead of being made; NOMUTEX gives the
  // connection no mutex of its own, so one Database must not be used from two threads at once.
  const int flags = (mode == OpenMode::read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) |
                    SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(name.c_str(), &raw, flags, nullptr);
  // Wrapped before the check so a handle that sqlite3_open_v2 allocated despite failing is still
  // closed on the error return; the error text is read from it before db is destroyed.
  Database db(raw);
  if (rc != SQLITE_OK) return std::unexpected(error_of(raw, rc));
  sqlite3_extended_result_codes(raw, 1);
  // Makes a locked database retry for up to k_busy_timeout_ms before a call fails with
  // SQLITE_BUSY.
  if (const int busy = sqlite3_busy_timeout(raw, k_busy_timeout_ms); busy != SQLITE_OK) {
    return std::unexpected(error_of(raw, busy));
  }
  return db;
}

DbResult<Statement> Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v2(m_db, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  // Wrapped at once so a compiled statement is finalized when a later check refuses it.
  Statement statement(m_db, stmt);
  if (rc != SQLITE_OK) return std::unexpected(error_of(m_db, rc));
  // SQL holding only white space or comments compiles to nothing: SQLITE_OK with a null statement.
  if (stmt == nullptr) return std::unexpected(DbError{SQLITE_MISUSE, "empty SQL statement"});
  // tail points just past the first statement: "SELECT 1; " leaves " " and passes, while "SELECT
  // 1; SELECT 2" leaves " SELECT 2" and is refused, as is any trailing comment.
  const std::string_view rest(tail, sql.data() + sql.size() - tail);
  if (rest.find_first_not_of(" \t\r\n;") != std::string_view::npos) {
    return std::unexpected(DbError{SQLITE_MISUSE, "more than one SQL statement"});
  }
  return statement;
}

DbResult<void> Database::execute(std::string_view sql, std::span<const Param> params) {
  auto statement = prepare(sql);
  if (!statement) return std::unexpected(std::move(statement).error());
  if (auto bound = statement->bind(params); !bound) return bound;
  // Steps until SQLITE_DONE; any rows the statement gives are stepped past unread.
  for (;;) {
    auto row = statement->step();
    if (!row) return std::unexpected(std::move(row).error());
    if (!*row) return {};
  }
}

// Counts rows changed by the most recently completed INSERT, UPDATE or DELETE on this connection,
// whichever statement ran it.
std::int64_t Database::changes() const {
  return sqlite3_changes64(m_db);
}

// --- Statement -----------------------------------------------------------------------------

Statement::Statement(Statement&& other) noexcept
    : m_db(other.m_db), m_stmt(std::exchange(other.m_stmt, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(m_stmt);
    m_db = other.m_db;
    m_stmt = std::exchange(other.m_stmt, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  sqlite3_finalize(m_stmt);
}

DbError Statement::last_error() const {
  return error_of(m_db, sqlite3_extended_errcode(m_db));
}

// Code 0 marks a check of this layer, not SQLite's; e.g. "column 2 `origin` holds REAL, expected
// TEXT", with "?" when SQLite has no name.
DbError Statement::column_error(int index, std::string_view problem) const {
  const char* name = sqlite3_column_name(m_stmt, index);
  return DbError{0, fmt::format("column {} `{}` {}", index, name != nullptr ? name : "?", problem)};
}

int Statement::parameter_count() const {
  return sqlite3_bind_parameter_count(m_stmt);
}

DbResult<void> Statement::bind(std::span<const Param> params) {
  // The counts are compared before anything is bound, so a mismatch leaves the statement
  // untouched.
  if (static_cast<std::size_t>(parameter_count()) != params.size()) {
    return std::unexpected(
        DbError{SQLITE_RANGE, fmt::format("the statement takes {} parameters, {} given",
                                          parameter_count(), params.size())});
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    const int index = static_cast<int>(i) + 1;
    int rc = SQLITE_OK;
    if (const auto* text = std::get_if<std::string_view>(&params[i])) {
      // SQLITE_TRANSIENT makes SQLite copy the text, so the viewed string need only live until
      // this call returns.
      rc = sqlite3_bind_text64(m_stmt, index, text->data(), text->size(), SQLITE_TRANSIENT,
                               SQLITE_UTF8);
    } else if (const auto* number = std::get_if<std::int64_t>(&params[i])) {
      rc = sqlite3_bind_int64(m_stmt, index, *number);
    } else {
      // The remaining alternative, std::monostate, binds SQL NULL.
      rc = sqlite3_bind_null(m_stmt, index);
    }
    if (rc != SQLITE_OK) return std::unexpected(error_of(m_db, rc));
  }
  return {};
}

DbResult<bool> Statement::step() {
  const int rc = sqlite3_step(m_stmt);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Any other code, such as SQLITE_BUSY once the busy timeout has passed, becomes the error.
  return std::unexpected(error_of(m_db, rc));
}

DbResult<std::optional<std::string>> Statement::optional_text(int index) const {
  const int type = sqlite3_column_type(m_stmt, index);
  if (type == SQLITE_NULL) return std::nullopt;
  // Checked before sqlite3_column_text, which would otherwise convert an INTEGER, REAL or BLOB
  // into text.
  if (type != SQLITE_TEXT) {
    return std::unexpected(
        column_error(index, fmt::format("holds {}, expected TEXT", storage_class_name(type))));
  }
  const auto* data = sqlite3_column_text(m_stmt, index);
  const int size = sqlite3_column_bytes(m_stmt, index);
  // The class is already TEXT here, so a null pointer together with SQLITE_NOMEM means the text
  // could not be allocated.
  if (data == nullptr && sqlite3_errcode(m_db) == SQLITE_NOMEM)
    return std::unexpected(last_error());
  std::string value(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
  // The check covers the bytes as stored, so text written in another encoding or a cut multi-byte
  // sequence fails here.
  if (!base::is_utf8(base::as_bytes(value))) {
    return std::unexpected(column_error(index, "holds text that is not valid UTF-8"));
  }
  return value;
}

DbResult<std::string> Statement::text(int index) const {
  auto value = optional_text(index);
  if (!value) return std::unexpected(std::move(value).error());
  if (!*value) return std::unexpected(column_error(index, "holds NULL, expected TEXT"));
  return std::move(**value);
}

DbResult<std::optional<std::int64_t>> Statement::optional_integer(int index) const {
  const int type = sqlite3_column_type(m_stmt, index);
  if (type == SQLITE_NULL) return std::nullopt;
  // REAL and TEXT values are refused, not converted, so "42" stored as text fails.
  if (type != SQLITE_INTEGER) {
    return std::unexpected(
        column_error(index, fmt::format("holds {}, expected INTEGER", storage_class_name(type))));
  }
  return static_cast<std::int64_t>(sqlite3_column_int64(m_stmt, index));
}

// Stops at the first failing column; the fields before it have already been assigned and keep
// their new values.
DbResult<void> Statement::texts(std::initializer_list<std::string*> fields, int first) const {
  int index = first;
  for (std::string* field : fields) {
    auto value = text(index++);
    if (!value) return std::unexpected(std::move(value).error());
    *field = std::move(*value);
  }
  return {};
}

DbResult<void> Statement::optional_texts(std::initializer_list<std::optional<std::string>*> fields,
                                         int first) const {
  int index = first;
  for (std::optional<std::string>* field : fields) {
    auto value = optional_text(index++);
    if (!value) return std::unexpected(std::move(value).error());
    *field = std::move(*value);
  }
  return {};
}

DbResult<std::int64_t> Statement::integer(int index) const {
  auto value = optional_integer(index);
  if (!value) return std::unexpected(std::move(value).error());
  if (!*value) return std::unexpected(column_error(index, "holds NULL, expected INTEGER"));
  return **value;
}

}  // namespace karvel::cli::sqlite
