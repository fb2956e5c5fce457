/*
 * Reads the daemon's sessions, notification attempts and policy events from its SQLite database,
 * opened read-only, and prints them as a table, a detail view or CSV. Each command builds a
 * parameterised query and maps every result row into a plain struct with a small reader. A reader
 * checks each column read in turn, and the first failure becomes the command's string error. In
 * the list and show views, text taken from the database goes through escape_controls before
 * printing, while the CSV export writes it through csv_field only. parse_since rewrites a --since
 * text into the same RFC 3339 form as created_at, so the SQL filter can compare the two as
 * strings.
 */
#include "apps/karvel-cli/audit.hpp"

#include <fmt/format.h>

#include <optional>
#include <vector>

#include "apps/karvel-cli/keys.hpp"
#include "apps/karvel-cli/output.hpp"
#include "apps/karvel-cli/sqlite.hpp"
#include "apps/karvel-cli/style.hpp"
#include "base/json_parse.hpp"
#include "base/json_write.hpp"
#include "base/time.hpp"
#include "base/try.hpp"
#include "base/value_text.hpp"

namespace karvel::cli {
namespace {

// Foreground colour codes handed to styled. A colour of 0 means no styling (see shown).
constexpr int k_red = 31;
constexpr int k_green = 32;
constexpr int k_yellow = 33;

// 10000-01-01T00:00:00Z in seconds since the Unix epoch.
constexpr std::int64_t k_year_10000 = 253'402'300'800;

// Copies the SQLite error's message into the plain string that a command's Result carries as its
// error.
std::string db_error(const sqlite::DbError& error) {
  return std::string(error.message());
}

// A daemon-stored text for the terminal: control characters escaped, then coloured.
std::string shown(std::string_view text, int colour, bool terminal) {
  // Escaping comes before styling, so the escape sequences that styled adds for colour are not
  // escaped themselves.
  const std::string escaped = escape_controls(text);
  return colour == 0 ? escaped : styled(escaped, colour, terminal);
}

// Asks stdout_is_terminal on every call. audit_list instead asks once and passes the flag for all
// rows.
std::string shown(std::string_view text, int colour) {
  return shown(text, colour, stdout_is_terminal());
}

// Keeps the first 19 bytes of a stored timestamp. For a text of the form
// YYYY-MM-DDTHH:MM:SS.fff+00:00, that is the date and time to the second, without the fraction or
// the offset.
std::string timestamp(std::string_view text) {
  return escape_controls(prefix_bytes(text, 19));
}

// Columns of the list query in SELECT order. A NULL decision column is read as nullopt and shown
// as "-".
struct SessionRow {
  std::string request_id;
  std::string category;
  std::string title;
  std::string state;
  std::string created_at;
  std::optional<std::string> decision;
};

// All twelve columns of the show query in SELECT order. audit_export reads only the first ten into
// the same struct, so body and context_json stay empty there.
struct SessionDetail {
  std::string request_id;
  std::string category;
  std::string title;
  std::string state;
  std::string created_at;
  std::optional<std::string> decided_at;
  std::optional<std::string> decision;
  std::optional<std::string> decision_source;
  std::int64_t requester_pid = 0;
  std::int64_t requester_uid = 0;
  std::string body;
  std::string context_json;
};

// One notify_attempts row. success is the stored integer, read as true when it is non-zero.
struct NotifyAttemptRow {
  std::string backend;
  std::string attempted_at;
  bool success = false;
  std::optional<std::string> message_id;
  std::optional<std::string> error;
};

// rule_id is nullopt for a NULL column and is printed as "(no rule)".
struct PolicyEventRow {
  std::optional<std::string> rule_id;
  std::string action;
  std::string evaluated_at;
};

// Reads columns 0–4 as texts, 5–7 as nullable texts, 8–9 as integers and 10–11 as texts. The
// trailing argument of texts and optional_texts is the first column of the list. On the first
// failed read the partly filled struct is dropped and that read's error is returned.
[[nodiscard]] sqlite::DbResult<SessionDetail> read_session_detail(
    const sqlite::Statement& statement) {
  SessionDetail s;
  if (auto r = statement.texts({&s.request_id, &s.category, &s.title, &s.state, &s.created_at});
      !r) {
    return std::unexpected(std::move(r).error());
  }
  if (auto r = statement.optional_texts({&s.decided_at, &s.decision, &s.decision_source}, 5); !r) {
    return std::unexpected(std::move(r).error());
  }
  auto pid = statement.integer(8);
  if (!pid) return std::unexpected(std::move(pid).error());
  auto uid = statement.integer(9);
  if (!uid) return std::unexpected(std::move(uid).error());
  s.requester_pid = *pid;
  s.requester_uid = *uid;
  if (auto r = statement.texts({&s.body, &s.context_json}, 10); !r) {
    return std::unexpected(std::move(r).error());
  }
  return s;
}

// Both follow-up queries take the request id as their only parameter, ?1, just like the session
// query. This lets audit_show reuse one params array for all three.
constexpr std::string_view k_attempts_query =
    "SELECT backend, attempted_at, success, message_id, error FROM notify_attempts WHERE "
    "request_id = ?1 ORDER BY attempted_at";
constexpr std::string_view k_policy_events_query =
    "SELECT rule_id, action, evaluated_at FROM policy_events WHERE request_id = ?1 ORDER BY "
    "evaluated_at";

// Column order follows k_attempts_query: two texts from column 0, the success integer at 2, then
// two nullable texts from 3.
[[nodiscard]] sqlite::DbResult<NotifyAttemptRow> read_attempt(const sqlite::Statement& statement) {
  NotifyAttemptRow row;
  if (auto r = statement.texts({&row.backend, &row.attempted_at}); !r) {
    return std::unexpected(std::move(r).error());
  }
  auto success = statement.integer(2);
  if (!success) return std::unexpected(std::move(success).error());
  row.success = *success != 0;
  if (auto r = statement.optional_texts({&row.message_id, &row.error}, 3); !r) {
    return std::unexpected(std::move(r).error());
  }
  return row;
}

// Column 0 may be NULL, so it is read on its own before the two required texts that start at
// column 1.
[[nodiscard]] sqlite::DbResult<PolicyEventRow> read_policy_event(
    const sqlite::Statement& statement) {
  PolicyEventRow row;
  auto rule = statement.optional_text(0);
  if (!rule) return std::unexpected(std::move(rule).error());
  row.rule_id = std::move(*rule);
  if (auto r = statement.texts({&row.action, &row.evaluated_at}, 1); !r) {
    return std::unexpected(std::move(r).error());
  }
  return row;
}

// Columns 0–4 are required texts, and column 5 (decision) may be NULL, as in the list query.
[[nodiscard]] sqlite::DbResult<SessionRow> read_session_row(const sqlite::Statement& statement) {
  SessionRow row;
  if (auto r = statement.texts(
          {&row.request_id, &row.category, &row.title, &row.state, &row.created_at});
      !r) {
    return std::unexpected(std::move(r).error());
  }
  auto decision = statement.optional_text(5);
  if (!decision) return std::unexpected(std::move(decision).error());
  row.decision = std::move(*decision);
  return row;
}

// Prints one indented line per line-feed-separated line. A CR is dropped before a line feed, so
// CRLF text does not show an escaped CR. For example "a\r\nb\n" prints "  a" and "  b", and the
// trailing line feed adds no empty line because the loop stops once body is empty.
void print_body(std::string_view body) {
  if (body.empty()) {
    print("  (redacted/empty)\n");
    return;
  }
  while (!body.empty()) {
    const std::size_t nl = body.find('\n');
    std::string_view line = body.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    print(fmt::format("  {}\n", escape_controls(line)));
    if (nl == std::string_view::npos) break;
    body.remove_prefix(nl + 1);
  }
}

// An empty text or exactly "{}" prints "(empty)". A JSON object prints one "key = value" line per
// member, with the value re-serialised compactly. Anything else, such as unparsable text, an array
// or a scalar, is printed raw and escaped on one line. "{ }" with a space is not caught by the
// text check; it parses as an object and prints no lines.
void print_context(std::string_view context) {
  if (context.empty() || context == "{}") {
    print("  (empty)\n");
    return;
  }
  const auto value = base::parse_json(context);
  if (!value || !value->is_object()) {
    print(fmt::format("  {}\n", escape_controls(context)));
    return;
  }
  for (const auto& [key, member] : value->items()) {
    print(fmt::format("  {} = {}\n", escape_controls(key),
                      escape_controls(base::write_json_compact(member))));
  }
}

}  // namespace

// Pending and AwaitingNotification are yellow, Resolved is green, and TimedOut and NotifyFailed
// are red. Any other state text gets 0 and is printed uncoloured.
int state_colour(std::string_view state) {
  if (state == "Pending" || state == "AwaitingNotification") return k_yellow;
  if (state == "Resolved") return k_green;
  if (state == "TimedOut" || state == "NotifyFailed") return k_red;
  return 0;
}

// Approved is green, Denied and TimedOut are red, and every other decision text gets 0.
int decision_colour(std::string_view decision) {
  if (decision == "Approved") return k_green;
  if (decision == "Denied" || decision == "TimedOut") return k_red;
  return 0;
}

// Tries RFC 3339 first, then the strict YYYY-MM-DD shape. It then rejects instants at or after
// year 10000 and reformats the instant, so the result has the same text form as stored created_at
// values. A date YYYY-MM-DD becomes YYYY-MM-DDT00:00:00+00:00.
Result<std::string> parse_since(std::string_view text) {
  auto fail = [&] {
    return std::unexpected(
        fmt::format("cannot parse --since {}; use YYYY-MM-DD or RFC3339", base::debug_quote(text)));
  };
  // The offset may be written as the letters UTC, in any case.
  std::string rfc(text);
  // Only texts longer than three bytes are checked, so "UTC" alone stays as it is. A text ending
  // "T10:00:00utc" becomes "T10:00:00Z".
  if (rfc.size() > 3) {
    std::string tail = rfc.substr(rfc.size() - 3);
    // The char goes through unsigned char because passing a negative value (a byte above 0x7F) to
    // toupper is undefined.
    for (char& c : tail) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (tail == "UTC") rfc.replace(rfc.size() - 3, 3, "Z");
  }
  auto instant = base::parse_rfc3339(rfc);
  if (!instant) {
    // A calendar date: exactly YYYY-MM-DD.
    const bool shape = text.size() == 10 && text[4] == '-' && text[7] == '-';
    unsigned year = 0, month = 0, day = 0;
    // digits starts false when the shape is wrong. That skips the loop and returns fail below.
    bool digits = shape;
    for (std::size_t i = 0; digits && i < 10; ++i) {
      if (i == 4 || i == 7) continue;
      if (text[i] < '0' || text[i] > '9') digits = false;
    }
    if (!digits) return fail();
    // At most four digits, so year is at most 9999 and cannot overflow. month and day can be 0–99
    // here and are range-checked only by the parse below.
    for (std::size_t i = 0; i < 4; ++i) year = year * 10 + static_cast<unsigned>(text[i] - '0');
    month = static_cast<unsigned>((text[5] - '0') * 10 + (text[6] - '0'));
    day = static_cast<unsigned>((text[8] - '0') * 10 + (text[9] - '0'));
    // Checked through midnight of that day in RFC 3339, which knows month lengths.
    instant = base::parse_rfc3339(fmt::format("{:04}-{:02}-{:02}T00:00:00Z", year, month, day));
    if (!instant) return fail();
  }
  // Stored dates have four-digit years: a later instant would be written "+10000-..." and
  // sort below all of them.
  if (instant->seconds >= k_year_10000) return fail();
  std::string out = base::format_rfc3339(*instant);
  // Without this, a string comparison would order "+" (0x2B) below "Z" (0x5A). A session stored at
  // T00:00:00+00:00 would then compare below a --since of T00:00:00Z and be left out.
  if (out.ends_with('Z')) out.replace(out.size() - 1, 1, "+00:00");
  return out;
}

// Example: the text say "hi", x becomes "say ""hi"", x" in quotes.
std::string csv_field(std::string_view text) {
  if (text.find_first_of(",\"\n") == std::string_view::npos) return std::string(text);
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string list_title(std::string_view title) {
  // A longer title keeps 39 bytes and adds the three-byte UTF-8 ellipsis, so the cell stays near
  // 40 characters wide.
  if (title.size() <= 40) return std::string(title);
  return std::string(prefix_bytes(title, 39)) + "…";
}

// Each optional filter appends its clause and its parameter together. This keeps the positional ?
// placeholders in step with params. WHERE 1=1 lets every clause start with AND.
Result<void> audit_list(const AuditList& args) {
  KARVEL_TRY_ASSIGN(auto db, open_db_read_only(args.db_path));
  std::optional<std::string> since;
  if (args.since) {
    // --since is checked before any query runs. A bad text fails the command with parse_since's
    // message.
    KARVEL_TRY_ASSIGN(since, parse_since(*args.since));
  }
  std::string sql =
      "SELECT request_id, category, title, state, created_at, decision FROM sessions WHERE 1=1";
  std::vector<sqlite::Param> params;
  if (args.category) {
    sql += " AND category = ?";
    // params stores views, so args.category, since and limit must all outlive the db.rows call
    // below.
    params.emplace_back(std::string_view(*args.category));
  }
  if (since) {
    sql += " AND created_at >= ?";
    params.emplace_back(std::string_view(*since));
  }
  sql += " ORDER BY created_at DESC LIMIT ?";
  // The limit is bound as text, in the same way as the other parameters.
  const std::string limit = std::to_string(args.limit);
  params.emplace_back(std::string_view(limit));

  // db.rows runs read_session_row on each row. An error from the query or from any row becomes the
  // command's error.
  auto found = db.rows(sql, params, read_session_row);
  if (!found) return std::unexpected(db_error(found.error()));
  const std::vector<SessionRow>& rows = *found;
  if (rows.empty()) {
    print("No sessions found.\n");
    return {};
  }
  base::Table table =
      records_table({"ID (short)", "Category", "Title", "State", "Created", "Decision"});
  // Checked once for the whole table rather than once per row.
  const bool terminal = stdout_is_terminal();
  for (const SessionRow& row : rows) {
    // Only the first 8 bytes of the request id are shown.
    table.add_row({
        escape_controls(prefix_bytes(row.request_id, 8)),
        escape_controls(row.category),
        escape_controls(list_title(row.title)),
        shown(row.state, state_colour(row.state), terminal),
        timestamp(row.created_at),
        row.decision ? escape_controls(*row.decision) : std::string("-"),
    });
  }
  print(render_for_stdout(table) + "\n");
  print(fmt::format("{} session(s) shown.\n", rows.size()));
  return {};
}

// The session is fetched with prepare, bind and step by hand, so that no row (step giving false)
// can be told apart from an error. The attempts and events queries then use the same params.
Result<void> audit_show(const AuditShow& args) {
  KARVEL_TRY_ASSIGN(auto db, open_db_read_only(args.db_path));
  const std::string id = args.request_id.to_string();
  // params views id, so id must stay alive through all three queries.
  const sqlite::Param params[] = {std::string_view(id)};
  std::optional<SessionDetail> found;
  {
    auto database_error = [](const sqlite::DbError& e) {
      return std::unexpected(fmt::format("database error: {}", e.message()));
    };
    auto statement = db.prepare(
        "SELECT request_id, category, title, state, created_at, decided_at, decision, "
        "decision_source, requester_pid, requester_uid, body, context_json FROM sessions WHERE "
        "request_id = ?1");
    if (!statement) return database_error(statement.error());
    if (auto bound = statement->bind(params); !bound) return database_error(bound.error());
    auto row = statement->step();
    if (!row) return database_error(row.error());
    // Only the first row is read. The lookup matches request_id exactly.
    if (*row) {
      auto detail = read_session_detail(*statement);
      if (!detail) return database_error(detail.error());
      found = std::move(*detail);
    }
  }
  if (!found) {
    return std::unexpected(
        std::string(fmt::format("session {} not found in database {}", id, args.db_path)));
  }
  const SessionDetail& s = *found;
  print(style_bold("Session Detail") + "\n");
  print(fmt::format("  id             : {}\n", escape_controls(s.request_id)));
  print(fmt::format("  category       : {}\n", escape_controls(s.category)));
  print(fmt::format("  title          : {}\n", escape_controls(s.title)));
  print(fmt::format("  state          : {}\n", shown(s.state, state_colour(s.state))));
  print(fmt::format("  requester      : pid={} uid={}\n", s.requester_pid, s.requester_uid));
  print(fmt::format("  created_at     : {}\n", timestamp(s.created_at)));
  if (s.decided_at) print(fmt::format("  decided_at     : {}\n", timestamp(*s.decided_at)));
  if (s.decision) {
    print(fmt::format("  decision       : {}\n", shown(*s.decision, decision_colour(*s.decision))));
  }
  if (s.decision_source) {
    print(fmt::format("  decision_source: {}\n", escape_controls(*s.decision_source)));
  }
  print("\n" + style_bold("Body") + "\n");
  print_body(s.body);
  print("\n" + style_bold("Context") + "\n");
  print_context(s.context_json);

  // Attempts and events are queried only after the detail has been printed. A failure here
  // therefore ends the command with the detail already on stdout.
  auto attempts = db.rows(k_attempts_query, params, read_attempt);
  if (!attempts) return std::unexpected(db_error(attempts.error()));
  // An empty section, including its heading, is left out.
  if (!attempts->empty()) {
    print("\n" + style_bold("Notification Attempts") + "\n");
    for (const NotifyAttemptRow& a : *attempts) {
      std::string line = fmt::format("  {} {} @ {}", a.success ? style_check() : style_cross(),
                                     escape_controls(a.backend), timestamp(a.attempted_at));
      if (a.message_id) line += fmt::format(" msg_id={}", escape_controls(*a.message_id));
      if (a.error) line += fmt::format(" error={}", escape_controls(*a.error));
      print(line + "\n");
    }
  }
  auto events = db.rows(k_policy_events_query, params, read_policy_event);
  if (!events) return std::unexpected(db_error(events.error()));
  if (!events->empty()) {
    print("\n" + style_bold("Policy Events") + "\n");
    for (const PolicyEventRow& e : *events) {
      print(fmt::format("  {} action={} rule={}\n", timestamp(e.evaluated_at),
                        escape_controls(e.action),
                        e.rule_id ? escape_controls(*e.rule_id) : std::string("(no rule)")));
    }
  }
  return {};
}

// The format is checked before the database is opened. The query is built like audit_list's but
// has no category filter and no limit.
Result<void> audit_export(const AuditExport& args) {
  if (args.format != "csv") {
    return std::unexpected(fmt::format("unsupported export format {}; only 'csv' is supported",
                                       base::debug_quote(args.format)));
  }
  KARVEL_TRY_ASSIGN(auto db, open_db_read_only(args.db_path));
  std::optional<std::string> since;
  if (args.since) {
    KARVEL_TRY_ASSIGN(since, parse_since(*args.since));
  }
  std::string sql =
      "SELECT request_id, category, title, state, created_at, decided_at, decision, "
      "decision_source, requester_pid, requester_uid FROM sessions WHERE 1=1";
  std::vector<sqlite::Param> params;
  if (since) {
    sql += " AND created_at >= ?";
    params.emplace_back(std::string_view(*since));
  }
  sql += " ORDER BY created_at DESC";
  auto statement = db.prepare(sql);
  if (!statement) return std::unexpected(db_error(statement.error()));

  // Rows go out in large writes as they are read; one row is held at a time.
  Bulk bulk;
  print(
      "request_id,category,title,state,created_at,decided_at,decision,decision_source,"
      "requester_pid,requester_uid\n");
  if (auto bound = statement->bind(params); !bound) return std::unexpected(db_error(bound.error()));
  // s and line are reused from row to row. line.clear() keeps the buffer's capacity.
  SessionDetail s;
  std::string line;
  for (;;) {
    auto more = statement->step();
    if (!more) return std::unexpected(db_error(more.error()));
    if (!*more) break;
    if (auto r = statement->texts({&s.request_id, &s.category, &s.title, &s.state, &s.created_at});
        !r) {
      return std::unexpected(db_error(r.error()));
    }
    if (auto r = statement->optional_texts({&s.decided_at, &s.decision, &s.decision_source}, 5);
        !r) {
      return std::unexpected(db_error(r.error()));
    }
    auto pid = statement->integer(8);
    if (!pid) return std::unexpected(db_error(pid.error()));
    auto uid = statement->integer(9);
    if (!uid) return std::unexpected(db_error(uid.error()));
    line.clear();
    for (const std::string* field :
         {&s.request_id, &s.category, &s.title, &s.state, &s.created_at}) {
      line += csv_field(*field);
      line += ',';
    }
    // A NULL optional column writes nothing before its comma. A row with no decision yet therefore
    // looks like id,cat,title,Pending,ts,,,,1234,1000.
    for (const auto* field : {&s.decided_at, &s.decision, &s.decision_source}) {
      if (*field) line += csv_field(**field);
      line += ',';
    }
    // pid and uid are written as plain decimal integers, which never need quoting.
    fmt::format_to(std::back_inserter(line), "{},{}\n", *pid, *uid);
    print(line);
    // A reader that went away (a closed pipe) ends the export with the failed write.
    if (stdout_failed()) return flush_stdout();
  }
  return {};
}

}  // namespace karvel::cli
