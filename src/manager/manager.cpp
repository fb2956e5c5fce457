/*
 * Keeps the configuration, its revision, the instance id and the operation records in one Shared
 * object behind a shared_ptr, so every copy of Manager reads and changes the same state, and each
 * method that touches it takes the one mutex. An operation goes through begin_operation, then
 * optionally set_provider, then commit or cancel, and ends with finish_operation. While it is in
 * flight, active holds its cancellation sender and operations holds its record. Applying a
 * configuration validates outside the lock, then checks the caller's revision, persists and
 * installs it. Installing signals every in-flight operation and publishes the raised revision on
 * changes.
 */
#include "manager/manager.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "base/log.hpp"
#include "manager/apply.hpp"
#include "manager/validate.hpp"
#include "protocol/request_id.hpp"

namespace karvel::manager {

struct Manager::Shared {
  const std::optional<std::filesystem::path> config_path;
  const base::Uuid instance;
  // Starts at 0 to match revision; install sends every new value, and subscribers read it without
  // the mutex.
  WatchSender<std::uint64_t> changes{0};

  mutable std::mutex mutex;
  ConfigRef config;
  std::vector<Operation> operations;
  // An entry exists only while its operation is in flight; its sender's value turns true once
  // cancellation is requested.
  std::map<base::Uuid, WatchSender<bool>> active;
  std::uint64_t revision = 0;

  Shared(std::optional<std::filesystem::path> path, ConfigRef cfg, std::vector<Operation> ops)
      : config_path(std::move(path)),
        instance(protocol::new_request_id()),
        config(std::move(cfg)),
        operations(std::move(ops)) {}

  // Cancels every operation in flight, takes next and publishes the next revision.
  void install(ConfigRef next);

  // A linear search by id; the returned pointer is only good until operations next changes, so
  // callers use it under the mutex.
  Operation* find(const base::Uuid& id) {
    auto it = std::find_if(operations.begin(), operations.end(),
                           [&](const Operation& op) { return op.id == id; });
    return it == operations.end() ? nullptr : &*it;
  }
};

namespace {
constexpr std::string_view k_target = "karvel_agent::manager";
}  // namespace

// Counts UTF-8 characters by their lead bytes, skipping continuation bytes of the form 10xxxxxx,
// and cuts at the lead byte of character 513, so a multi-byte character is never split. For
// example, 600 two-byte characters give 1200 bytes; at i = 1024, chars is already 512, so the text
// is resized to 1024 bytes.
std::string cut_source(std::string source) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < source.size(); ++i) {
    // A character starts at every byte that is not a continuation byte.
    if ((static_cast<unsigned char>(source[i]) & 0xC0) == 0x80) continue;
    if (chars == k_max_source_chars) {
      source.resize(i);
      break;
    }
    ++chars;
  }
  return source;
}

std::expected<Manager, std::string> Manager::load_history(
    UnifiedConfig config, std::optional<std::filesystem::path> config_path) {
  auto compiled = validate_unified_config(std::move(config));
  if (!compiled) return std::unexpected(std::move(compiled).error());
  std::vector<Operation> operations;
  // Without a config path there is no history file to read, so the history starts empty.
  if (config_path) operations = load_history_file(*config_path);
  return Manager(std::make_shared<Shared>(
      std::move(config_path), std::make_shared<const CompiledConfig>(std::move(*compiled)),
      std::move(operations)));
}

// The returned ConfigRef keeps the configuration alive, so the copy of source is made after the
// mutex is released without racing an install.
UnifiedConfig Manager::config() const {
  return compiled()->source;
}

ConfigRef Manager::compiled() const {
  std::lock_guard lock(m_shared->mutex);
  return m_shared->config;
}

// Config and revision are read under one lock so that the revision belongs to that config;
// destination edits pass it back to apply_config to detect a change in between.
Manager::Snapshot Manager::snapshot() const {
  std::lock_guard lock(m_shared->mutex);
  return {m_shared->config, m_shared->revision};
}

std::uint64_t Manager::revision() const {
  std::lock_guard lock(m_shared->mutex);
  return m_shared->revision;
}

WatchReceiver<std::uint64_t> Manager::subscribe() const {
  return m_shared->changes.subscribe();
}

const base::Uuid& Manager::instance() const {
  return m_shared->instance;
}

// The record is built before the lock is taken, so the lock only covers the checks and the
// insertion. The sender moves into active, and the caller keeps only its receiver.
std::optional<Manager::Begun> Manager::begin_operation(
    std::string fingerprint, std::string source, std::string destination, std::string payload_hash,
    std::optional<std::uint64_t> expected_revision) {
  WatchSender<bool> signal(false);
  Begun begun{protocol::new_request_id(), signal.subscribe()};
  Operation op;
  op.id = begun.id;
  op.fingerprint = std::move(fingerprint);
  op.source = cut_source(std::move(source));
  op.destination = std::move(destination);
  op.payload_hash = std::move(payload_hash);
  op.state = "waiting";
  op.started = operation_timestamp();

  std::lock_guard lock(m_shared->mutex);
  Shared& s = *m_shared;
  if ((expected_revision && *expected_revision != s.revision) || s.active.size() >= k_max_in_flight)
    return std::nullopt;
  s.active.emplace(begun.id, std::move(signal));
  // Pruning happens only when the list was already at the limit before this push. It removes the
  // oldest finished records until the list is back to the limit. For example, 200 held plus one
  // pushed gives 201, and erasing the first finished record leaves 200. In-flight records are
  // never removed.
  const bool was_full = s.operations.size() >= k_history_limit;
  s.operations.push_back(std::move(op));
  while (was_full && s.operations.size() > k_history_limit) {
    auto oldest_finished = std::find_if(s.operations.begin(), s.operations.end(),
                                        [](const Operation& o) { return o.finished.has_value(); });
    // When no held record is finished, the list stays over the limit.
    if (oldest_finished == s.operations.end()) break;
    s.operations.erase(oldest_finished);
  }
  return begun;
}

void Manager::set_provider(const base::Uuid& id, std::string provider) {
  std::lock_guard lock(m_shared->mutex);
  if (Operation* op = m_shared->find(id)) op->provider = std::move(provider);
}

// Refused once cancellation was requested (the sender's value is true) or once any install has
// raised the revision past the caller's. The record stays in operations; only the active entry
// goes, so a later cancel of this id returns false.
bool Manager::commit(const base::Uuid& id, std::uint64_t revision) {
  std::lock_guard lock(m_shared->mutex);
  Shared& s = *m_shared;
  auto it = s.active.find(id);
  if (revision != s.revision || it == s.active.end() || it->second.value()) return false;
  s.active.erase(it);
  if (Operation* op = s.find(id)) op->state = "committed";
  return true;
}

bool Manager::cancel(const base::Uuid& id) {
  std::lock_guard lock(m_shared->mutex);
  auto it = m_shared->active.find(id);
  if (it == m_shared->active.end()) return false;
  // This only raises the signal; the operation stays in active until commit refuses it or
  // finish_operation erases it.
  it->second.send(true);
  return true;
}

void Manager::finish_operation(const base::Uuid& id, std::string state, std::string cleanup) {
  std::lock_guard lock(m_shared->mutex);
  Shared& s = *m_shared;
  // The erase does nothing when commit has already removed the id.
  s.active.erase(id);
  if (Operation* op = s.find(id)) {
    op->state = std::move(state);
    op->cleanup = std::move(cleanup);
    op->finished = operation_timestamp();
  }
  if (!s.config_path) return;
  // The history file is written while the mutex is held, so every other call on the Manager waits
  // for the write.
  if (auto written = write_history_file(*s.config_path, s.operations); !written) {
    base::log::warn(k_target,
                    fmt::format("could not write the history file {}: {}",
                                history_path(*s.config_path).string(), written.error().message()));
  }
}

// Callers must hold the mutex. Every in-flight operation is signalled before the revision rises,
// and any commit made with the old revision fails from then on.
void Manager::Shared::install(ConfigRef next) {
  for (auto& [id, signal] : active) signal.send(true);
  config = std::move(next);
  ++revision;
  changes.send(revision);
}

// The shared pointer is allocated before the lock, keeping the locked section to the install
// alone.
void Manager::replace_config(CompiledConfig config) {
  auto next = std::make_shared<const CompiledConfig>(std::move(config));
  std::lock_guard lock(m_shared->mutex);
  m_shared->install(std::move(next));
}

std::expected<void, std::string> Manager::apply_config(UnifiedConfig config,
                                                       std::uint64_t expected_revision) {
  // Validation runs outside the lock; only the revision check, persisting and installing need it.
  auto compiled = validate_unified_config(std::move(config));
  if (!compiled) return std::unexpected(std::move(compiled).error());
  auto next = std::make_shared<const CompiledConfig>(std::move(*compiled));
  std::lock_guard lock(m_shared->mutex);
  Shared& s = *m_shared;
  // On a mismatch nothing is written and nothing changes in memory.
  if (expected_revision != s.revision)
    return std::unexpected(std::string("Policy changed; refresh the preview before applying"));
  // persist_config gets the old and the new source; when it fails, install is skipped and the
  // running configuration stays as it was.
  if (auto written = persist_config(s.config->source, next->source, s.config_path); !written)
    return written;
  s.install(std::move(next));
  return {};
}

base::JsonValue Manager::status_json() const {
  std::lock_guard lock(m_shared->mutex);
  const Shared& s = *m_shared;
  base::JsonValue out = base::JsonValue::object();
  out["instance"] = s.instance.to_string();
  out["revision"] = s.revision;
  auto config = serialize_json(s.config->source);
  // A serialization failure shows as a null config instead of failing the whole status.
  out["config"] = config ? std::move(*config) : base::JsonValue(nullptr);
  out["operations"] = operations_json(s.operations);
  return out;
}

std::vector<Operation> Manager::operations() const {
  std::lock_guard lock(m_shared->mutex);
  return m_shared->operations;
}

}  // namespace karvel::manager
