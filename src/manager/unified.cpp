/*
 * Serves one SSH agent client connection: it checks the peer's uid, then reads one frame at a time
 * and answers it before reading the next. Identity requests are answered from
 * list_unified_identities, a session-bind extension is stored once for the connection, and other
 * requests and extensions are passed to the native agent. Each sign request becomes an operation
 * of the manager. serve_sign takes a configuration snapshot, plans the providers and begins the
 * operation. It then races the attempts against cancellation, a configuration change, the attempt
 * timeout and any activity on the socket, and finally commits, answers and finishes the record.
 */
#include "manager/unified.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "manager/eligibility.hpp"
#include "manager/private_socket.hpp"
#include "sshagent/caller_context.hpp"
#include "sshagent/session_bind.hpp"
#include "sshagent/wire_reader.hpp"
#include "sys/os_error.hpp"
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

// True when the extension payload begins with the session-bind extension name.
bool is_session_bind(const AgentFrame& frame) {
  return sshagent::WireReader(frame.payload).string_equals(sshagent::k_session_bind_extension);
}

// What the connection does after a sign request.
enum class After { continue_serving, end };

}  // namespace

namespace {

// One sign request, answered and recorded.
[[nodiscard]] asio::awaitable<std::expected<After, std::string>> serve_sign(
    AgentSocket& socket, Manager& manager, const sshagent::CallerContext& caller,
    const Bytes& session_bind, Bytes payload, const AttemptRunner& runner) {
  // Every reply goes to the same socket; a write error ends the connection and carries its
  // message.
  auto write = [&](std::uint8_t type, ByteView body) {
    return sshagent::write_agent_frame(socket, type, body);
  };
  auto request = sshagent::parse_sign_request(payload);
  // An unparseable request is refused, but the connection keeps serving.
  if (!request) {
    auto w = co_await write(sshagent::k_agent_failure, {});
    if (!w) co_return std::unexpected(w.error().message());
    co_return After::continue_serving;
  }
  // The snapshot's revision is held for the whole request: a new revision stops the race, and the
  // commit is checked against this one.
  Manager::Snapshot snap = manager.snapshot();
  auto revisions = manager.subscribe();
  const std::uint64_t revision = snap.revision;
  const CompiledConfig& config = *snap.config;
  std::string fp = sshagent::ssh_fingerprint(request->key_blob);
  // Only a key that the connection would be offered under its current binding may be signed; any
  // other key blob gets a plain failure.
  auto offered = co_await list_unified_identities(snap.config, session_bind);
  if (std::none_of(offered.begin(), offered.end(),
                   [&](const AgentIdentity& id) { return id.key_blob == request->key_blob; })) {
    auto w = co_await write(sshagent::k_agent_failure, {});
    if (!w) co_return std::unexpected(w.error().message());
    co_return After::continue_serving;
  }
  SignContext context;
  context.settings = &config.agent();
  context.command_keys = config.command_keys;
  context.fingerprint = fp;
  context.request = *request;
  // Set when the requested key is one of the configured remote keys.
  context.phone_key = config.remote_key(request->key_blob) != nullptr;
  context.native_identities =
      co_await query_native_identities(session_bind, config.agent().native_agent);
  ProviderPlan plan = plan_providers(context);
  auto destination = find_verified_destination(config, *request, session_bind);
  // Gives "user@label" from the verified destination, e.g. "deploy@prod", or the fixed
  // no-destination message.
  std::string destination_text = destination ? destination->remote_user + "@" + destination->label
                                             : std::string(k_no_destination);
  auto begun = manager.begin_operation(fp, caller.source, std::move(destination_text),
                                       sshagent::signing_data_hash(*request), revision);
  // When the manager does not begin the operation, the request is refused and the connection keeps
  // serving.
  if (!begun) {
    auto w = co_await write(sshagent::k_agent_failure, {});
    if (!w) co_return std::unexpected(w.error().message());
    co_return After::continue_serving;
  }
  const base::Uuid id = begun->id;
  SignAttempt attempt{
      snap.config, {}, std::move(*request), std::move(fp), std::move(payload), session_bind,
      caller,      id};

  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer limit(executor);
  // An attempt_timeout_secs of 0 means no limit; a value of 30 gives a timer that fires 30 seconds
  // from here.
  if (config.agent().attempt_timeout_secs == 0)
    limit.expires_at(asio::steady_timer::time_point::max());
  else
    limit.expires_after(std::chrono::seconds(config.agent().attempt_timeout_secs));
  // One byte is enough to notice the client sending anything, or closing, while the sign request
  // is pending.
  std::array<std::uint8_t, 1> byte{};
  auto cancelled = std::move(begun->cancelled);
  constexpr auto k_nothrow = asio::experimental::as_tuple(asio::use_awaitable);
  // A five-way race in which the first to finish cancels the rest, and cancelling race_attempts
  // aborts every attempt. The variant index tells which one won: 0 the attempts, 1 the operation's
  // cancellation, 2 a new configuration revision, 3 the timeout, 4 the socket read.
  auto event =
      co_await (race_attempts(std::move(attempt), std::move(plan.providers), plan.mode,
                              config.agent().stagger_ms, manager, runner) ||
                cancelled.changed() || revisions.changed() || limit.async_wait(k_nothrow) ||
                socket.async_read_some(asio::buffer(byte), k_nothrow));

  // Any completion of the read, whether data or end of stream, ends the connection without a
  // reply; a byte taken here is no longer part of the frame stream.
  if (event.index() == 4) {
    manager.finish_operation(id, "caller-disconnected", std::string(k_pinentry_cleanup));
    co_return After::end;
  }
  // Cancellation, a revision change or the timeout each get a failure reply. The connection then
  // ends only when the operation was cancelled and the configuration is unchanged; a timeout, or a
  // new revision, keeps it serving.
  if (event.index() != 0) {
    manager.finish_operation(id, "cancelled", std::string(k_pinentry_cleanup));
    auto w = co_await write(sshagent::k_agent_failure, {});
    if (!w) co_return std::unexpected(w.error().message());
    if (manager.revision() != revision) co_return After::continue_serving;
    co_return cancelled.value() ? After::end : After::continue_serving;
  }
  // The attempts finished first, but their result counts only if the manager commits it under the
  // revision the operation began with.
  AttemptResult result = std::move(std::get<0>(event));
  // After a failed commit the connection keeps serving when the revision has changed, and ends
  // when it has not.
  if (!manager.commit(id, revision)) {
    manager.finish_operation(id, "cancelled", "Policy changed before commit");
    auto w = co_await write(sshagent::k_agent_failure, {});
    if (!w) co_return std::unexpected(w.error().message());
    co_return manager.revision() != revision ? After::continue_serving : After::end;
  }
  switch (result.kind) {
    case AttemptKind::Signed: {
      auto w = co_await write(sshagent::k_agent_sign_response, result.signature);
      // The outcome is recorded even when the answer could not be written: a committed
      // record would otherwise show as in progress for ever.
      manager.finish_operation(id, "signature-returned", "Other owned attempts closed");
      if (!w) co_return std::unexpected(w.error().message());
      co_return After::continue_serving;
    }
    // A refusal closes the connection after the failure reply.
    case AttemptKind::Rejected: {
      auto w = co_await write(sshagent::k_agent_failure, {});
      manager.finish_operation(id, "rejected", "Other attempts closed");
      if (!w) co_return std::unexpected(w.error().message());
      co_return After::end;
    }
    case AttemptKind::Failed:
      break;
  }
  // Every provider failed: the client gets a failure and may retry on the same connection.
  auto w = co_await write(sshagent::k_agent_failure, {});
  manager.finish_operation(id, "unavailable", "No eligible provider completed");
  if (!w) co_return std::unexpected(w.error().message());
  co_return After::continue_serving;
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> run_unified_connection(AgentSocket socket,
                                                                         Manager manager,
                                                                         AttemptRunner runner) {
  // The peer must run as the effective user. Its pid is used to read the calling ssh's context
  // only when the kernel reports one above 0.
  auto peer = sys::peer_credentials(socket.native_handle());
  if (!peer) co_return std::unexpected(sys::os_error_text(peer.error()));
  if (peer->uid != ::geteuid()) co_return std::unexpected("Agent belongs to another user");
  const auto caller = sshagent::read_caller_ssh_context(
      peer->pid > 0 ? std::optional<std::int32_t>(peer->pid) : std::nullopt);
  Bytes session_bind;
  for (;;) {
    auto frame = co_await sshagent::read_agent_frame(socket);
    if (!frame) {
      // End of stream between frames is the normal way for a client to leave, not an error.
      if (frame.error().kind == sshagent::AgentIoErrc::unexpected_eof)
        co_return std::expected<void, std::string>{};
      co_return std::unexpected(frame.error().message());
    }
    AgentIoResult<void> wrote;
    if (frame->type == sshagent::k_agentc_request_identities) {
      // Identities are listed from the current configuration each time, using the binding received
      // so far.
      auto ids = co_await list_unified_identities(manager.compiled(), session_bind);
      wrote = co_await sshagent::write_agent_frame(socket, sshagent::k_agent_identities_answer,
                                                   sshagent::encode_identities_answer(ids));
    } else if (frame->type == sshagent::k_agentc_sign_request) {
      // serve_sign writes its own replies and decides whether the connection continues.
      auto after = co_await serve_sign(socket, manager, caller, session_bind,
                                       std::move(frame->payload), runner);
      if (!after) co_return std::unexpected(std::move(after).error());
      if (*after == After::end) co_return std::expected<void, std::string>{};
      continue;
    } else if (frame->type == sshagent::k_agentc_extension && is_session_bind(*frame)) {
      // A connection takes only one session binding: a second one is refused and the connection
      // ends.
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
      // Forwarded to the native agent that the current configuration names. Only extensions carry
      // the stored binding, and other requests are sent without one; a forwarding error becomes a
      // failure reply.
      std::string native = manager.compiled()->agent().native_agent;
      Bytes bind = frame->type == sshagent::k_agentc_extension ? session_bind : Bytes{};
      auto answer = co_await forward_to_native_agent(frame->type, std::move(frame->payload),
                                                     std::move(bind), std::move(native));
      if (answer)
        wrote = co_await sshagent::write_agent_frame(socket, answer->type, answer->payload);
      else
        wrote = co_await sshagent::write_agent_frame(socket, sshagent::k_agent_failure, {});
    }
    if (!wrote) co_return std::unexpected(wrote.error().message());
  }
}

asio::awaitable<void> serve_agent_client(AgentSocket socket, Manager manager) {
  // Uses the default runner; an error that ends the connection is logged only at debug level.
  auto ended = co_await run_unified_connection(std::move(socket), std::move(manager));
  if (!ended) base::log::debug(k_target, fmt::format("Agent client closed: {}", ended.error()));
}

}  // namespace karvel::manager
