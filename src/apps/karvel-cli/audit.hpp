#pragma once
// The audit log: what the daemon recorded about approval requests (sessions), their
// notification attempts and policy evaluations, read from the daemon's SQLite database.
// Nothing here writes to the database or creates it.

#include <string>
#include <string_view>

#include "apps/karvel-cli/args.hpp"
#include "apps/karvel-cli/result.hpp"

namespace karvel::cli {

// audit list: the newest sessions (at most limit) as a table and "{n} session(s) shown.", or
// "No sessions found.". Prints only after the last row has been read.
[[nodiscard]] Result<void> audit_list(const AuditList& args);

// audit show: one session in full, then its notification attempts and policy events. Fails
// with "session {id} not found in database {path}", "database error: {}" for the session,
// the bare database text for attempts and events.
[[nodiscard]] Result<void> audit_show(const AuditShow& args);

// audit export: every session (newest first) as CSV on standard output, streamed row by row.
// Fails with "unsupported export format {:?}; only 'csv' is supported" before the database is
// opened; a reader that goes away ends it with the failed write.
[[nodiscard]] Result<void> audit_export(const AuditExport& args);

// The instant of a --since text (RFC 3339 with an offset, "UTC" allowed as the offset; or a
// date YYYY-MM-DD at midnight UTC) as compared with created_at: RFC 3339 in UTC with
// "+00:00" and a fraction of 3, 6 or 9 digits only when not zero. Fails with "cannot parse
// --since {:?}; use YYYY-MM-DD or RFC3339".
[[nodiscard]] Result<std::string> parse_since(std::string_view text);

// The CSV form of a text: in double quotes with inner quotes doubled when it holds a comma,
// a double quote or a line feed; unchanged otherwise.
std::string csv_field(std::string_view text);

// A title for the list: whole up to 40 bytes, else its first 39 bytes (moved back to a
// character boundary) and "…".
std::string list_title(std::string_view title);

// Colour codes of states and decisions (31 red, 32 green, 33 yellow), 0 for other texts.
int state_colour(std::string_view state);
int decision_colour(std::string_view decision);

}  // namespace karvel::cli
