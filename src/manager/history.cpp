/*
 * Keeps the sign-operation history as a JSON file beside the configuration file. Writing builds
 * JSON text directly through Operation::describe and OperationText, then replaces the whole file
 * with write_private_file. Reading accepts an array of objects or positional arrays, keeps the
 * last k_history_limit entries and marks unfinished ones interrupted. A file that exists but
 * cannot be read or parsed is renamed aside with a fresh request id suffix, so the next write does
 * not overwrite it.
 */
#include "manager/history.hpp"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <sstream>

#include "base/json_fields.hpp"
#include "base/json_parse.hpp"
#include "base/json_write.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "protocol/request_id.hpp"
#include "sys/file.hpp"

namespace karvel::manager {
namespace {

// Log target of the warnings written when a history file is set aside.
constexpr std::string_view k_target = "karvel_agent::history";

// The member names in declared order, for the array form of an element.
constexpr std::array<std::string_view, 11> k_members{
    "id",    "fingerprint", "source",  "destination", "capability", "payload_hash",
    "state", "provider",    "started", "finished",    "cleanup"};

// Only JSON strings count; a number or null rejects the whole element.
[[nodiscard]] std::optional<std::string> text_of(const base::JsonValue& v) {
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

[[nodiscard]] std::optional<Operation> operation_from_json(const base::JsonValue& element) {
  // The member of each name: from an object by name (the parser kept the last of a repeated
  // name), from an array by position.
  auto member = [&](std::size_t index) -> const base::JsonValue* {
    if (element.is_object()) {
      auto it = element.find(std::string(k_members[index]));
      return it == element.end() ? nullptr : &*it;
    }
    // In the array form, member i is position i; a short array lacks the later members.
    return index < element.size() ? &element[index] : nullptr;
  };
  if (!element.is_object() && !element.is_array()) return std::nullopt;
  Operation op;
  // texts[i] receives member k_members[i]; slot 0 (id, parsed as a UUID) and slot 9 (finished,
  // optional) are nullptr and handled before any pointer is used.
  std::array<std::string*, 11> texts{nullptr,        &op.fingerprint,  &op.source, &op.destination,
                                     &op.capability, &op.payload_hash, &op.state,  &op.provider,
                                     &op.started,    nullptr,          &op.cleanup};
  for (std::size_t i = 0; i < k_members.size(); ++i) {
    const base::JsonValue* v = member(i);
    if (i == 9) {  // finished: missing or null is unfinished
      if (v && !v->is_null()) {
        auto t = text_of(*v);
        if (!t) return std::nullopt;
        op.finished = std::move(*t);
      }
      continue;
    }
    // Every member except finished is required and must be a string; one missing member fails the
    // element.
    if (!v) return std::nullopt;
    auto t = text_of(*v);
    if (!t) return std::nullopt;
    if (i == 0) {
      // The id is stored as a Uuid, so the text form read from the file is not kept.
      auto id = parse_operation_id(*t);
      if (!id) return std::nullopt;
      op.id = *id;
    } else {
      *texts[i] = std::move(*t);
    }
  }
  return op;
}

// Moves an unusable history file out of the way so that it is kept for inspection.
void set_aside(const std::filesystem::path& path, std::string_view why) {
  // E.g. agent.history.json becomes agent.history.json.unreadable-<request id>.
  auto aside = path;
  aside += ".unreadable-" + protocol::new_request_id().to_string();
  std::error_code ec;
  std::filesystem::rename(path, aside, ec);
  // If the rename fails, the file stays in place and the next write replaces it; only a warning
  // records this.
  if (ec) {
    base::log::warn(k_target, fmt::format("history file {} cannot be used ({}) and could not be "
                                          "moved aside: {}; it will be replaced",
                                          path.string(), why, ec.message()));
    return;
  }
  base::log::warn(k_target, fmt::format("history file {} cannot be used ({}); moved to {}",
                                        path.string(), why, aside.string()));
}

}  // namespace

std::expected<base::Uuid, std::string> parse_operation_id(std::string_view text) {
  auto id = base::Uuid::parse(text);
  if (!id) return std::unexpected("UUID parsing failed: " + id.error());
  return *id;
}

std::string operation_timestamp() {
  std::string text = base::format_rfc3339(base::UtcTime::now());
  // Only a trailing 'Z' is replaced, e.g. "...10:00:00Z" becomes "...10:00:00+00:00".
  if (!text.empty() && text.back() == 'Z') text.replace(text.size() - 1, 1, "+00:00");
  return text;
}

std::filesystem::path history_path(const std::filesystem::path& config_path) {
  auto path = config_path;
  path.replace_extension("history.json");
  return path;
}

base::JsonValue operations_json(const std::vector<Operation>& operations) {
  // Operations hold no paths, so the conversion cannot fail.
  return *base::to_json_value(operations);
}

namespace {

// Writes an operation's members straight to JSON text, in the order its description gives.
struct OperationText {
  std::string& out;

  void name(std::string_view field) {
    // name() picks the separator from the last character, so the first member after '{' gets no
    // comma.
    out += out.back() == '{' ? "\"" : ",\"";
    out += field;
    out += "\":";
  }
  void required(std::string_view field, const std::string& value) {
    name(field);
    base::append_json_string(out, value);
  }
  void required(std::string_view field, const base::Uuid& value) {
    name(field);
    base::append_json_string(out, value.to_string());
  }
  void optional(std::string_view field, const std::optional<std::string>& value) {
    // An absent value is written as null rather than left out, so every written object has all
    // eleven members.
    if (value) return required(field, *value);
    name(field);
    out += "null";
  }
};

}  // namespace

std::string operations_json_text(const std::vector<Operation>& operations) {
  // Written straight to text: the whole list is rewritten after every sign operation, and
  // going through a JSON tree first costs more than the rest of the operation.
  std::string out;
  // About 640 bytes per operation is an estimate; the string still grows past it if needed.
  out.reserve(2 + operations.size() * 640);
  out += '[';
  for (const Operation& op : operations) {
    // Until the first object, out holds only "[", so every object except the first is preceded by
    // a comma.
    if (out.size() > 1) out += ',';
    out += '{';
    OperationText writer{out};
    Operation::describe(writer, op);
    out += '}';
  }
  out += ']';
  return out;
}

std::optional<std::vector<Operation>> parse_history(std::string_view text) {
  auto parsed = base::parse_json(text);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  std::vector<Operation> out;
  out.reserve(parsed->size());
  for (const base::JsonValue& element : *parsed) {
    auto op = operation_from_json(element);
    // One bad element rejects the whole text, not only that element.
    if (!op) return std::nullopt;
    out.push_back(std::move(*op));
  }
  return out;
}

std::vector<Operation> load_history_file(const std::filesystem::path& config_path) {
  const auto path = history_path(config_path);
  std::error_code exists_ec;
  // symlink_status also counts a dangling symlink as existing; an error getting the status counts
  // as a missing file, giving an empty list with nothing set aside.
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, exists_ec))) return {};
  auto text =
      sys::read_file(path, std::numeric_limits<std::size_t>::max() - 1, sys::OpenWait::nonblocking);
  if (!text) {
    set_aside(path, text.error().message());
    return {};
  }
  auto operations = parse_history(*text);
  if (!operations) {
    set_aside(path, "not a list of operations");
    return {};
  }
  // Keeps the newest entries: 250 loaded means the first 50 are erased.
  if (operations->size() > k_history_limit)
    operations->erase(operations->begin(),
                      operations->end() - static_cast<std::ptrdiff_t>(k_history_limit));
  for (Operation& op : *operations) {
    // An operation with finished present is left as it is, whatever its state says.
    if (op.finished) continue;
    op.state = "interrupted";
    op.cleanup = "previous process stopped";
  }
  return std::move(*operations);
}

std::expected<void, std::error_code> write_history_file(const std::filesystem::path& config_path,
                                                        const std::vector<Operation>& operations) {
  // The whole list is rewritten each time, not appended to.
  const std::string text = operations_json_text(operations);
  return sys::write_private_file(history_path(config_path), base::as_bytes(text));
}

}  // namespace karvel::manager
