#pragma once
// Sign operations and the history file beside the configuration file.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/json.hpp"
#include "base/record_fields.hpp"
#include "base/uuid.hpp"

namespace karvel::manager {

inline constexpr std::string_view k_capability =
    "Use the selected credential for this exact signing operation";
// Operations kept in memory and in the file.
inline constexpr std::size_t k_history_limit = 200;

// One sign operation, as the status reply and the history file carry it.
struct Operation {
  base::Uuid id;
  std::string fingerprint;
  std::string source;  // at most 512 characters
  std::string destination;
  std::string capability{k_capability};
  std::string payload_hash;
  std::string state;  // "waiting", "committed", "interrupted" or a final state
  std::string provider;
  std::string started;                  // RFC 3339, offset +00:00
  std::optional<std::string> finished;  // absent until finished
  std::string cleanup;
  bool operator==(const Operation&) const = default;

  static constexpr std::string_view record_name = "Operation";
  template <class V, class Self>
  static void describe(V& v, Self& self) {
    v.required("id", self.id);
    v.required("fingerprint", self.fingerprint);
    v.required("source", self.source);
    v.required("destination", self.destination);
    v.required("capability", self.capability);
    v.required("payload_hash", self.payload_hash);
    v.required("state", self.state);
    v.required("provider", self.provider);
    v.required("started", self.started);
    v.optional("finished", self.finished);
    v.required("cleanup", self.cleanup);
  }
};

// An operation id in any standard text form: hyphenated, 32 digits, hyphenated in braces,
// or hyphenated after "urn:uuid:", hex digits in either case. The error is "UUID parsing
// failed: " and what is wrong.
[[nodiscard]] std::expected<base::Uuid, std::string> parse_operation_id(std::string_view text);

// The current time in the operations' form: RFC 3339 UTC with 0, 3, 6 or 9 fraction digits
// and the offset "+00:00".
std::string operation_timestamp();

// The history file of a configuration file: its extension replaced by "history.json"
// (agent.toml -> agent.history.json; agent -> agent.history.json).
std::filesystem::path history_path(const std::filesystem::path& config_path);

// The operations as one compact JSON array, members in declared order, finished null while
// unfinished.
std::string operations_json_text(const std::vector<Operation>& operations);
base::JsonValue operations_json(const std::vector<Operation>& operations);

// Reads a history text: one JSON array whose elements are objects (members in any order,
// unknown ones ignored, "finished" may be missing) or arrays of the eleven values. nullopt
// when any part of it is not a valid history.
[[nodiscard]] std::optional<std::vector<Operation>> parse_history(std::string_view text);

// The operations to start with: the last 200 of the history file of config_path, unfinished
// ones as "interrupted" with cleanup "previous process stopped". A missing file gives an
// empty list. A file that exists but cannot be read as history is renamed aside (to
// "{history}.unreadable-{uuid}") with a warning in the log, so the next write does not
// destroy it, and the list starts empty.
std::vector<Operation> load_history_file(const std::filesystem::path& config_path);

// Replaces the history file of config_path with operations, through write_private_file.
[[nodiscard]] std::expected<void, std::error_code> write_history_file(
    const std::filesystem::path& config_path, const std::vector<Operation>& operations);

}  // namespace karvel::manager
