#include "manager/unified.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <limits>

#include "base/log.hpp"
#include "crypto/ed25519.hpp"
#include "manager/command_provider.hpp"
#include "manager/eligibility.hpp"
#include "manager/phone_provider.hpp"
#include "manager/private_socket.hpp"
#include "sshagent/remote_key.hpp"
#include "sshagent/signing_policy.hpp"
#include "sys/connect.hpp"
#include "sys/peer.hpp"

namespace karvel::manager {
namespace {

using namespace asio::experimental::awaitable_operators;
using base::Bytes;
using base::ByteView;
using sshagent::AgentFrame;
using sshagent::AgentIdentity;
using sshagent::AgentIoResult;

constexpr std::string_view k_target = "karvel_ssh_agent::unified";
constexpr std::string_view k_no_destination =
    "Native compatibility operation; no verified Karvel destination";
constexpr std::string_view k_pinentry_cleanup =
    "Owned attempts closed; native pinentry cleanup not guaranteed";

const Bytes k_empty;

std::vector<sshagent::RemoteKey> remote_keys_of(const UnifiedConfig& config) {
  auto keys = sshagent::parse_remote_keys(config.ssh_agent.remote_keys);
  return keys ? std::move(*keys) : std::vector<sshagent::RemoteKey>{};
}

bool is_session_bind(const AgentFrame& frame) {
  const auto& p = frame.payload;
  constexpr std::string_view name = sshagent::k_session_bind_extension;
  return p.size() >= 28 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 24 &&
         std::equal(name.begin(), name.end(), p.begin() + 4);
}

// The native identities answered within the limit; with require_answer_type the answer
// must be an IDENTITIES_ANSWER, otherwise any body that parses is taken.
asio::awaitable<std::vector<AgentIdentity>> native_identities(Bytes session_bind,
                                                              std::string native_agent,
                                                              bool require_answer_type) {
  asio::steady_timer limit(co_await asio::this_coro::executor, k_native_query_limit);
  auto raced =
      co_await (forward_to_native_agent(sshagent::k_agentc_request_identities, {},
                                        std::move(session_bind), std::move(native_agent)) ||
                limit.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
  if (raced.index() != 0) co_return std::vector<AgentIdentity>{};
  auto& answer = std::get<0>(raced);
  if (!answer) co_return std::vector<AgentIdentity>{};
  if (require_answer_type && answer->type != sshagent::k_agent_identities_answer)
    co_return std::vector<AgentIdentity>{};
  auto parsed = sshagent::parse_identities_answer(answer->payload);
  co_return parsed ? std::move(*parsed) : std::vector<AgentIdentity>{};
}

std::string join_providers(const std::vector<std::string>& providers) {
  std::string out;
  for (const std::string& p : providers) {
    if (!out.empty()) out += " | ";
    out += p;
  }
  return out;
}

PhoneAttempt phone_attempt_of(SignAttempt attempt, bool native_approval) {
  return PhoneAttempt{std::move(attempt.config),          std::move(attempt.request),
                      std::move(attempt.request_payload), std::move(attempt.session_bind),
                      std::move(attempt.caller),          native_approval};
}

// What the connection does after a sign request.
enum class After { continue_serving, end };

}  // namespace

asio::awaitable<AgentIoResult<AgentFrame>> forward_to_native_agent(std::uint8_t type, Bytes body,
                                                                   Bytes session_bind,
                                                                   std::string native_agent) {
  auto connected = co_await sys::connect_unix(std::move(native_agent));
  if (!connected) co_return std::unexpected(sshagent::agent_io_error(connected.error()));
  sys::UnixSocket socket = std::move(*connected);
  if (!session_bind.empty()) {
    auto wrote =
        co_await sshagent::write_agent_frame(socket, sshagent::k_agentc_extension, session_bind);
    if (!wrote) co_return std::unexpected(std::move(wrote).error());
    auto dropped = co_await sshagent::read_agent_frame(socket);
    if (!dropped) co_return std::unexpected(std::move(dropped).error());
  }
  auto wrote = co_await sshagent::write_agent_frame(socket, type, body);
  if (!wrote) co_return std::unexpected(std::move(wrote).error());
  auto answer = co_await sshagent::read_agent_frame(socket);
  co_return answer;
}

asio::awaitable<std::vector<AgentIdentity>> query_native_identities(Bytes session_bind,
                                                                    std::string native_agent) {
  auto ids = co_await native_identities(std::move(session_bind), std::move(native_agent), false);
  co_return ids;
}

std::vector<AgentIdentity> unified_identities(const UnifiedConfig& config,
                                              const Bytes& session_bind,
                                              std::vector<AgentIdentity> native) {
  const AgentSettings& a = config.agent;
  std::erase_if(native, [&](const AgentIdentity& id) {
    const std::string fp = sshagent::ssh_fingerprint(id.key_blob);
    return !find_usb_token(a, fp) || !provider_allowed_by_preference(a, fp, "native");
  });

  std::vector<AgentIdentity> phone;
  const auto remote = remote_keys_of(config);
  const auto& allowed = config.ssh_agent.allowed_key_fingerprints;
  for (const sshagent::RemoteKey& key : remote) {
    if (!provider_allowed_by_preference(a, key.fingerprint, "phone")) continue;
    if (!allowed.empty() &&
        std::find(allowed.begin(), allowed.end(), key.fingerprint) == allowed.end())
      continue;
    phone.push_back({key.key_blob, Bytes(key.label.begin(), key.label.end())});
  }
  if (!kind_allowed_by_preference(a, "phone")) phone.clear();
  if (!session_bind.empty() && !phone.empty()) {
    auto pins = sshagent::build_signing_policy(config.ssh_agent);
    const bool bound = pins && std::any_of(pins->begin(), pins->end(), [&](const auto& pin) {
                         return sshagent::verify_session_bind(session_bind, &pin).has_value();
                       });
    if (!bound) phone.clear();
  }

  const bool phone_first = a.preference == "phone-first";
  std::vector<AgentIdentity> list = phone_first ? std::move(phone) : std::move(native);
  auto& second = phone_first ? native : phone;
  list.insert(list.end(), second.begin(), second.end());

  for (const CommandProvider& command : a.commands) {
    if (!kind_allowed_by_preference(a, command.id)) continue;
    auto keys = sshagent::parse_remote_keys({RemoteKeyConfig{command.public_key, command.id}});
    if (!keys) continue;
    const auto& key = keys->front();
    if (!provider_allowed_by_preference(a, key.fingerprint, command.id)) continue;
    list.push_back({key.key_blob, Bytes(key.label.begin(), key.label.end())});
  }

  std::vector<AgentIdentity> unique;
  for (AgentIdentity& id : list) {
    if (std::none_of(unique.begin(), unique.end(),
                     [&](const AgentIdentity& kept) { return kept.key_blob == id.key_blob; }))
      unique.push_back(std::move(id));
  }

  auto order_key = [&](const AgentIdentity& id) {
    const std::string fp = sshagent::ssh_fingerprint(id.key_blob);
    const bool not_remote = phone_first && std::none_of(remote.begin(), remote.end(),
                                                        [&](const sshagent::RemoteKey& k) {
                                                          return k.fingerprint == fp;
                                                        });
    auto at = std::find(a.identity_order.begin(), a.identity_order.end(), fp);
    const std::uint64_t index = at == a.identity_order.end()
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : static_cast<std::uint64_t>(at - a.identity_order.begin());
    return std::pair(not_remote, index);
  };
  std::stable_sort(
      unique.begin(), unique.end(),
      [&](const AgentIdentity& x, const AgentIdentity& y) { return order_key(x) < order_key(y); });
  return unique;
}

asio::awaitable<std::vector<AgentIdentity>> list_unified_identities(UnifiedConfig config,
                                                                    Bytes session_bind) {
  auto native = co_await native_identities(session_bind, config.agent.native_agent, true);
  co_return unified_identities(config, session_bind, std::move(native));
}

std::optional<sshagent::VerifiedDestination> find_verified_destination(
    const UnifiedConfig& config, const sshagent::SignRequest& request, const Bytes& session_bind) {
  auto pins = sshagent::build_signing_policy(config.ssh_agent);
  if (!pins) return std::nullopt;
  return sshagent::check_hostbound_for_sign({session_bind, request.data, request.key_blob}, *pins);
}

bool signature_answer_valid(const sshagent::SignRequest& request, ByteView answer) {
  std::size_t at = 0;
  auto type = sshagent::read_ssh_string(request.key_blob, at);
  if (!type) return false;
  if (std::string_view(reinterpret_cast<const char*>(type->data()), type->size()) !=
      sshagent::k_ssh_ed25519)
    return true;
  if (request.flags != 0) return false;
  auto key = sshagent::read_ssh_string(request.key_blob, at);
  if (!key || key->size() != 32 || at != request.key_blob.size()) return false;
  std::size_t outer = 0;
  auto blob = sshagent::read_ssh_string(answer, outer);
  if (!blob || outer != answer.size()) return false;
  std::size_t inner = 0;
  auto sig_type = sshagent::read_ssh_string(*blob, inner);
  auto sig = sshagent::read_ssh_string(*blob, inner);
  if (!sig_type || !sig || inner != blob->size() || sig->size() != 64 ||
      std::string_view(reinterpret_cast<const char*>(sig_type->data()), sig_type->size()) !=
          sshagent::k_ssh_ed25519)
    return false;
  return crypto::ed25519_verify_strict(*key, request.data, *sig);
}

asio::awaitable<AttemptResult> run_sign_attempt(SignAttempt attempt) {
  if (attempt.provider == "phone") {
    PhoneAttempt phone = phone_attempt_of(std::move(attempt), false);
    AttemptResult result = co_await run_phone_attempt(std::move(phone));
    co_return result;
  }
  if (attempt.provider != "native") {
    AttemptResult result = co_await run_command_attempt(std::move(attempt));
    co_return result;
  }
  const std::string fp = sshagent::ssh_fingerprint(attempt.request.key_blob);
  const Credential* credential = credential_for(attempt.config.agent, fp);
  if (credential && credential->native_approval) {
    // The native agent signs, once the daemon has approved through the phone.
    PhoneAttempt phone = phone_attempt_of(std::move(attempt), true);
    AttemptResult result = co_await run_phone_attempt(std::move(phone));
    co_return result;
  }
  auto answer =
      co_await forward_to_native_agent(sshagent::k_agentc_sign_request, attempt.request_payload,
                                       attempt.session_bind, attempt.config.agent.native_agent);
  if (!answer || answer->type != sshagent::k_agent_sign_response ||
      !signature_answer_valid(attempt.request, answer->payload))
    co_return AttemptResult{};
  co_return AttemptResult{AttemptKind::signed_, std::move(answer->payload)};
}

namespace {

// The shared state of one racing set of attempts; the attempt tasks and the race hold it.
struct RaceState {
  explicit RaceState(const asio::any_io_executor& executor) : wake(executor) {
    wake.expires_at(asio::steady_timer::time_point::max());
  }
  asio::steady_timer wake;  // cancelled whenever an attempt ends
  std::vector<std::pair<std::size_t, std::optional<AttemptResult>>> ended;  // nullopt: aborted
  std::vector<std::unique_ptr<asio::cancellation_signal>> signals;
  std::size_t running = 0;

  void abort_all() {
    for (auto& signal : signals) signal->emit(asio::cancellation_type::terminal);
  }
};

// Aborts every attempt still running when the race ends early, also when it is itself
// cancelled.
struct AbortOnExit {
  std::shared_ptr<RaceState> state;
  ~AbortOnExit() { state->abort_all(); }
};

// Waits until an attempt ends or the deadline passes.
asio::awaitable<void> wait_for_attempt(std::shared_ptr<RaceState> state,
                                       asio::steady_timer::time_point deadline) {
  asio::steady_timer limit(state->wake.get_executor(), deadline);
  constexpr auto k_nothrow = asio::experimental::as_tuple(asio::use_awaitable);
  if (state->ended.empty() && state->running > 0) {
    state->wake.expires_at(asio::steady_timer::time_point::max());
    co_await (state->wake.async_wait(k_nothrow) || limit.async_wait(k_nothrow));
  }
}

// Aborts what runs and waits until every attempt has stopped.
asio::awaitable<void> stop_all(std::shared_ptr<RaceState> state) {
  state->abort_all();
  while (state->running > 0) {
    state->ended.clear();
    co_await wait_for_attempt(state, asio::steady_timer::time_point::max());
  }
}

}  // namespace

asio::awaitable<AttemptResult> race_attempts(SignAttempt base, std::vector<std::string> providers,
                                             Mode mode, std::uint64_t stagger_ms, Manager manager,
                                             AttemptRunner runner) {
  if (mode == Mode::sequence) {
    for (const std::string& provider : providers) {
      manager.set_provider(base.operation_id, provider);
      SignAttempt attempt = base;
      attempt.provider = provider;
      AttemptResult result = co_await runner(std::move(attempt));
      if (result.kind != AttemptKind::failed) co_return result;
    }
    co_return AttemptResult{};
  }

  manager.set_provider(base.operation_id, join_providers(providers));
  auto executor = co_await asio::this_coro::executor;
  auto state = std::make_shared<RaceState>(executor);
  AbortOnExit guard{state};
  for (std::size_t i = 0; i < providers.size(); ++i) {
    SignAttempt attempt = base;
    attempt.provider = providers[i];
    const auto delay = std::chrono::milliseconds(mode == Mode::staggered ? i * stagger_ms : 0);
    auto task = [](SignAttempt a, std::chrono::milliseconds d,
                   AttemptRunner run) -> asio::awaitable<AttemptResult> {
      asio::steady_timer sleep(co_await asio::this_coro::executor, d);
      co_await sleep.async_wait(asio::use_awaitable);
      AttemptResult r = co_await run(std::move(a));
      co_return r;
    };
    state->signals.push_back(std::make_unique<asio::cancellation_signal>());
    ++state->running;
    asio::co_spawn(
        executor, task(std::move(attempt), delay, runner),
        asio::bind_cancellation_slot(state->signals.back()->slot(),
                                     [state, i](std::exception_ptr failure, AttemptResult result) {
                                       --state->running;
                                       if (failure)
                                         state->ended.emplace_back(i, std::nullopt);
                                       else
                                         state->ended.emplace_back(i, std::move(result));
                                       state->wake.cancel();
                                     }));
  }

  std::optional<AttemptResult> signature;
  auto deadline = asio::steady_timer::time_point::max();
  for (;;) {
    if (state->ended.empty()) {
      if (state->running == 0 || (signature && asio::steady_timer::clock_type::now() >= deadline))
        break;
      co_await wait_for_attempt(state, deadline);
      continue;
    }
    auto [index, result] = std::move(state->ended.front());
    state->ended.erase(state->ended.begin());
    if (!result) break;  // an attempt ended abnormally
    if (result->kind == AttemptKind::rejected) {
      co_await stop_all(state);
      co_return AttemptResult{AttemptKind::rejected, {}};
    }
    if (result->kind == AttemptKind::signed_ && !signature) {
      manager.set_provider(base.operation_id, providers[index]);
      signature = std::move(*result);
      deadline = asio::steady_timer::clock_type::now() + k_signature_grace;
    }
  }
  co_await stop_all(state);
  if (signature) co_return std::move(*signature);
  co_return AttemptResult{};
}

asio::awaitable<AttemptResult> race_provider_attempts(SignAttempt base,
                                                      std::vector<std::string> providers, Mode mode,
                                                      Manager manager) {
  const std::uint64_t stagger_ms = base.config.agent.stagger_ms;
  AttemptResult r = co_await race_attempts(std::move(base), std::move(providers), mode, stagger_ms,
                                           std::move(manager), run_sign_attempt);
  co_return r;
}

namespace {

// One sign request, answered and recorded.
asio::awaitable<std::expected<After, std::string>> serve_sign(AgentSocket& socket, Manager& manager,
                                                              const sshagent::CallerContext& caller,
                                                              const Bytes& session_bind,
                                                              Bytes payload,
                                                              const AttemptRunner& runner) {
  auto write = [&](std::uint8_t type, ByteView body) {
    return sshagent::write_agent_frame(socket, type, body);
  };
  auto request = sshagent::parse_sign_request(payload);
  if (!request) {
    auto w = co_await write(sshagent::k_agent_failure, {});
    if (!w) co_return std::unexpected(w.error().message());
    co_return After::continue_serving;
  }
  Manager::Snapshot snap = manager.snapshot();
  auto revisions = manager.subscribe();
  const std::uint64_t revision = snap.revision;
  const std::string fp = sshagent::ssh_fingerprint(request->key_blob);
  auto offered = co_await list_unified_identities(snap.config, session_bind);
  if (std::none_of(offered.begin(), offered.end(),
                   [&](const AgentIdentity& id) { return id.key_blob == request->key_blob; })) {
    auto w = co_await write(sshagent::k_agent_failure, {});
    if (!w) co_return std::unexpected(w.error().message());
    co_return After::continue_serving;
  }
  const auto remote = remote_keys_of(snap.config);
  SignContext context;
  context.settings = &snap.config.agent;
  context.fingerprint = fp;
  context.request = *request;
  context.phone_key = std::any_of(remote.begin(), remote.end(), [&](const sshagent::RemoteKey& k) {
    return k.key_blob == request->key_blob;
  });
  context.native_identities =
      co_await query_native_identities(session_bind, snap.config.agent.native_agent);
  ProviderPlan plan = plan_providers(context);
  auto destination = find_verified_destination(snap.config, *request, session_bind);
  std::string destination_text = destination ? destination->remote_user + "@" + destination->label
                                             : std::string(k_no_destination);
  auto begun = manager.begin_operation(fp, caller.source, std::move(destination_text),
                                       sshagent::signing_data_hash(*request), revision);
  if (!begun) {
    auto w = co_await write(sshagent::k_agent_failure, {});
    if (!w) co_return std::unexpected(w.error().message());
    co_return After::continue_serving;
  }
  const base::Uuid id = begun->id;
  SignAttempt attempt{snap.config, {}, *request, payload, session_bind, caller, id};

  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer limit(executor);
  if (snap.config.agent.attempt_timeout_secs == 0)
    limit.expires_at(asio::steady_timer::time_point::max());
  else
    limit.expires_after(std::chrono::seconds(snap.config.agent.attempt_timeout_secs));
  std::array<std::uint8_t, 1> byte{};
  auto cancelled = std::move(begun->cancelled);
  constexpr auto k_nothrow = asio::experimental::as_tuple(asio::use_awaitable);
  auto event =
      co_await (race_attempts(std::move(attempt), std::move(plan.providers), plan.mode,
                              snap.config.agent.stagger_ms, manager, runner) ||
                cancelled.changed() || revisions.changed() || limit.async_wait(k_nothrow) ||
                socket.async_read_some(asio::buffer(byte), k_nothrow));

  if (event.index() == 4) {
    manager.finish_operation(id, "caller-disconnected", std::string(k_pinentry_cleanup));
    co_return After::end;
  }
  if (event.index() != 0) {
    manager.finish_operation(id, "cancelled", std::string(k_pinentry_cleanup));
    auto w = co_await write(sshagent::k_agent_failure, {});
    if (!w) co_return std::unexpected(w.error().message());
    if (manager.revision() != revision) co_return After::continue_serving;
    co_return cancelled.value() ? After::end : After::continue_serving;
  }
  AttemptResult result = std::move(std::get<0>(event));
  if (!manager.commit(id, revision)) {
    manager.finish_operation(id, "cancelled", "Policy changed before commit");
    auto w = co_await write(sshagent::k_agent_failure, {});
    if (!w) co_return std::unexpected(w.error().message());
    co_return manager.revision() != revision ? After::continue_serving : After::end;
  }
  switch (result.kind) {
    case AttemptKind::signed_: {
      auto w = co_await write(sshagent::k_agent_sign_response, result.signature);
      // The outcome is recorded even when the answer could not be written: a committed
      // record would otherwise show as in progress for ever.
      manager.finish_operation(id, "signature-returned", "Other owned attempts closed");
      if (!w) co_return std::unexpected(w.error().message());
      co_return After::continue_serving;
    }
    case AttemptKind::rejected: {
      auto w = co_await write(sshagent::k_agent_failure, {});
      manager.finish_operation(id, "rejected", "Other attempts closed");
      if (!w) co_return std::unexpected(w.error().message());
      co_return After::end;
    }
    case AttemptKind::failed:
      break;
  }
  auto w = co_await write(sshagent::k_agent_failure, {});
  manager.finish_operation(id, "unavailable", "No eligible provider completed");
  if (!w) co_return std::unexpected(w.error().message());
  co_return After::continue_serving;
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> run_unified_connection(AgentSocket socket,
                                                                         Manager manager,
                                                                         AttemptRunner runner) {
  auto peer = sys::peer_credentials(socket.native_handle());
  if (!peer) co_return std::unexpected(os_error_text(peer.error()));
  if (peer->uid != ::geteuid()) co_return std::unexpected("Agent belongs to another user");
  const auto caller = sshagent::read_caller_ssh_context(
      peer->pid > 0 ? std::optional<std::int32_t>(peer->pid) : std::nullopt);
  Bytes session_bind;
  for (;;) {
    auto frame = co_await sshagent::read_agent_frame(socket);
    if (!frame) {
      if (frame.error().kind == sshagent::AgentIoErrc::unexpected_eof)
        co_return std::expected<void, std::string>{};
      co_return std::unexpected(frame.error().message());
    }
    AgentIoResult<void> wrote;
    if (frame->type == sshagent::k_agentc_request_identities) {
      auto ids = co_await list_unified_identities(manager.config(), session_bind);
      wrote = co_await sshagent::write_agent_frame(socket, sshagent::k_agent_identities_answer,
                                                   sshagent::encode_identities_answer(ids));
    } else if (frame->type == sshagent::k_agentc_sign_request) {
      auto after = co_await serve_sign(socket, manager, caller, session_bind,
                                       std::move(frame->payload), runner);
      if (!after) co_return std::unexpected(std::move(after).error());
      if (*after == After::end) co_return std::expected<void, std::string>{};
      continue;
    } else if (frame->type == sshagent::k_agentc_extension && is_session_bind(*frame)) {
      if (!session_bind.empty()) {
        wrote = co_await sshagent::write_agent_frame(socket, sshagent::k_agent_failure, {});
        if (!wrote) co_return std::unexpected(wrote.error().message());
        co_return std::expected<void, std::string>{};
      }
      session_bind = std::move(frame->payload);
      wrote = co_await sshagent::write_agent_frame(socket, sshagent::k_agent_success, {});
    } else if (frame->type != sshagent::k_agentc_extension && !session_bind.empty()) {
      wrote = co_await sshagent::write_agent_frame(socket, sshagent::k_agent_failure, {});
    } else {
      const std::string native = manager.config().agent.native_agent;
      Bytes bind = frame->type == sshagent::k_agentc_extension ? session_bind : Bytes{};
      auto answer = co_await forward_to_native_agent(frame->type, std::move(frame->payload),
                                                     std::move(bind), native);
      if (answer)
        wrote = co_await sshagent::write_agent_frame(socket, answer->type, answer->payload);
      else
        wrote = co_await sshagent::write_agent_frame(socket, sshagent::k_agent_failure, {});
    }
    if (!wrote) co_return std::unexpected(wrote.error().message());
  }
}

asio::awaitable<void> serve_agent_client(AgentSocket socket, Manager manager) {
  auto ended = co_await run_unified_connection(std::move(socket), std::move(manager));
  if (!ended) base::log::debug(k_target, fmt::format("Agent client closed: {}", ended.error()));
}

}  // namespace karvel::manager
