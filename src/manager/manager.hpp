#pragma once
// The one shared state of karvel-agent: the current configuration and its revision, the
// instance id, the recent sign operations, and a cancellation signal per operation in
// flight. Every connection holds its own copy of the handle; all copies share one state
// behind one mutex, which no operation holds across a suspension point.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/uuid.hpp"
#include "manager/compiled_config.hpp"
#include "manager/config_records.hpp"
#include "manager/history.hpp"
#include "manager/watch.hpp"

namespace karvel::manager {

// At most this many operations are in flight at once.
inline constexpr std::size_t k_max_in_flight = 64;
// A source text is kept to this many characters.
inline constexpr std::size_t k_max_source_chars = 512;

class Manager {
 public:
  struct Snapshot {
    ConfigRef config;  // never null
    std::uint64_t revision = 0;
  };
  struct Begun {
    base::Uuid id;
    WatchReceiver<bool> cancelled;  // turns true on cancel; closed at commit or finish
  };

  // Validates config (its message on failure), reads the history of config_path when one is
  // given (see load_history_file), and starts at revision 0 with a new instance id.
  [[nodiscard]] static std::expected<Manager, std::string> load_history(
      UnifiedConfig config, std::optional<std::filesystem::path> config_path);

  // A copy of the configuration's text form.
  UnifiedConfig config() const;
  // The current compiled configuration: a pointer copy, never null.
  ConfigRef compiled() const;
  // The configuration and the revision, taken together.
  Snapshot snapshot() const;
  std::uint64_t revision() const;
  // A receiver of the revision, which sees every applied configuration. Takes no lock.
  WatchReceiver<std::uint64_t> subscribe() const;
  const base::Uuid& instance() const;

  // Records a new operation in state "waiting" and returns its id and cancellation signal;
  // nothing (and nothing recorded) when expected_revision is given and is not the current
  // revision, or 64 operations are in flight. Prunes the oldest finished operation while
  // more than 200 are held.
  [[nodiscard]] std::optional<Begun> begin_operation(
      std::string fingerprint, std::string source, std::string destination,
      std::string payload_hash, std::optional<std::uint64_t> expected_revision);
  // Sets the provider of the operation id; nothing when there is none.
  void set_provider(const base::Uuid& id, std::string provider);
  // True, and the operation "committed" and no longer in flight, only when revision is
  // current, id is in flight and its cancellation was not requested.
  bool commit(const base::Uuid& id, std::uint64_t revision);
  // Requests cancellation of an operation in flight (true), or false when id is not.
  bool cancel(const base::Uuid& id);
  // Ends the operation: no longer in flight, state and cleanup set, finished now; then the
  // whole list goes to the history file (a failed write is logged and otherwise ignored).
  void finish_operation(const base::Uuid& id, std::string state, std::string cleanup);
  // Cancels every operation in flight and raises the revision by one, publishing it; the
  // configuration becomes config (validated, and written by the caller).
  void replace_config(CompiledConfig config);
  // Replaces the configuration while serving: validate_unified_config first, then, under
  // the lock, "Policy changed; refresh the preview before applying" unless expected_revision
  // is current, the checks and writes of persist_config (manager/apply.hpp), and only then
  // replace_config's install. On failure nothing in memory has changed.
  [[nodiscard]] std::expected<void, std::string> apply_config(UnifiedConfig config,
                                                              std::uint64_t expected_revision);

  // {"instance", "revision", "config", "operations"}, taken under one lock.
  base::JsonValue status_json() const;
  // A copy of the operations, oldest first.
  std::vector<Operation> operations() const;

 private:
  struct Shared;
  explicit Manager(std::shared_ptr<Shared> shared) : m_shared(std::move(shared)) {}
  std::shared_ptr<Shared> m_shared;
};

// The first k_max_source_chars characters of a UTF-8 text.
std::string cut_source(std::string source);

}  // namespace karvel::manager
