#include "sshagent/proxy.hpp"

#include <fmt/format.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "base/log.hpp"
#include "sshagent/agent_frame.hpp"
#include "sshagent/agent_stream.hpp"
#include "sshagent/caller_context.hpp"
#include "sshagent/intercept.hpp"
#include "sshagent/session_bind.hpp"
#include "sshagent/sign_checks.hpp"
#include "sys/cancellation.hpp"
#include "sys/connect.hpp"

namespace karvel::sshagent {
namespace {

namespace log = base::log;
using protocol::UnixSocket;

constexpr std::string_view k_target = k_proxy_log_target;
constexpr auto k_nothrow = asio::experimental::as_tuple(asio::use_awaitable);

// What the frame loop does after one message.
enum class Step { continue_, end };
// The end of a connection with an error carries the error's text.
using StepResult = std::expected<Step, std::string>;

// Watches the client while one exchange of its connection waits on someone else (the daemon,
// the backing agent). The watch is one queued receive that peeks at a byte (one attempt to
// receive, no coroutine, no timer), and completes when the client sends or closes. When it
// fires it asks the connection's coroutine to stop (that coroutine takes its cancellation
// from connection_slot()), which ends the exchange at its current wait with operation_aborted,
// as a value: the connection's coroutine does not throw on a stop request (run_session).
class ClientWatch {
 public:
  // What fires the watch: any readiness of the client, or only its end (or an error).
  enum class Wake { readable, gone };

  ClientWatch() : m_state(std::make_shared<State>()) {}

  asio::cancellation_slot connection_slot() { return m_state->stop_connection.slot(); }

  // Starts watching socket for one exchange.
  void arm(UnixSocket& socket, Wake wake) {
    State& state = *m_state;
    ++state.generation;
    state.armed = true;
    state.fired = false;
    auto on_peek = [state = m_state, generation = state.generation, wake](const std::error_code& ec,
                                                                          std::size_t n) {
      // A peek of an earlier exchange, or one cancelled by disarm(), decides nothing.
      if (!state->armed || state->generation != generation) return;
      if (ec == asio::error::operation_aborted) return;
      // Bytes of a next request: the client is still there.
      if (wake == Wake::gone && !ec && n > 0) return;
      state->fired = true;
      state->stop_connection.emit(asio::cancellation_type::terminal);
    };
    socket.async_receive(asio::buffer(&state.byte, 1), UnixSocket::message_peek,
                         asio::bind_cancellation_slot(state.stop_peek.slot(), std::move(on_peek)));
  }

  // Ends the watch of the current exchange; true when it fired.
  bool disarm() {
    State& state = *m_state;
    state.armed = false;
    if (!state.fired) state.stop_peek.emit(asio::cancellation_type::terminal);
    return state.fired;
  }

 private:
  // Shared with the queued peek, which can complete after the connection has ended.
  struct State {
    asio::cancellation_signal stop_connection;
    asio::cancellation_signal stop_peek;
    std::uint64_t generation = 0;
    bool armed = false;
    bool fired = false;
    std::uint8_t byte = 0;
  };
  std::shared_ptr<State> m_state;
};

// The state of one connection.
struct ClientSession {
  ClientSession(asio::any_io_executor executor, UnixSocket socket, ProxySettings s)
      : settings(std::move(s)), client(executor, k_agent_read_buffer) {
    attach_socket(client, std::move(socket));
  }

  ProxySettings settings;
  std::optional<CallerContext> caller;
  AgentStream client;
  std::optional<AgentStream> backing;
  std::optional<Bytes> kept_binding;
  ClientWatch watch;
};

// Arms the client watch for the lifetime of one exchange.
class WatchedExchange {
 public:
  WatchedExchange(ClientSession& s, ClientWatch::Wake wake) : m_session(s) {
    s.watch.arm(s.client.next_layer(), wake);
  }
  WatchedExchange(const WatchedExchange&) = delete;
  WatchedExchange& operator=(const WatchedExchange&) = delete;
  ~WatchedExchange() { end(); }

  // Ends the watch; true when the client was seen first. Later calls repeat the answer.
  bool end() {
    if (!m_fired) m_fired = m_session.watch.disarm();
    return *m_fired;
  }

 private:
  ClientSession& m_session;
  std::optional<bool> m_fired;
};

// The text of an exception that ended a connection, when it has one.
std::optional<std::string> fault_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (...) {
  }
  return std::nullopt;
}

std::unexpected<std::string> io_failure(const AgentIoError& error) {
  return std::unexpected(error.message());
}

// Shuts down the sending direction, then closes. Errors do not matter any more here.
void close_agent_socket(UnixSocket& socket) {
  std::error_code ignored;
  if (!socket.is_open()) return;
  socket.shutdown(UnixSocket::shutdown_send, ignored);
  socket.close(ignored);
}

asio::awaitable<StepResult> answer(ClientSession& s, std::uint8_t type, ByteView payload) {
  auto written = co_await write_agent_frame(s.client.next_layer(), type, payload);
  if (!written) co_return io_failure(written.error());
  co_return Step::continue_;
}

asio::awaitable<StepResult> refuse(ClientSession& s) {
  co_return co_await answer(s, k_agent_failure, {});
}

// The backing agent's identities; empty (after a warning) when it fails to give them.
[[nodiscard]] asio::awaitable<std::expected<std::vector<AgentIdentity>, std::string>>
backing_identities(AgentStream& backing) {
  auto written = co_await write_agent_frame(backing.next_layer(), k_agentc_request_identities, {});
  if (!written) co_return io_failure(written.error());
  auto frame = co_await read_agent_frame(backing);
  // The client left while the backing agent was busy: the connection ends without a word.
  if (sys::stop_requested(co_await asio::this_coro::cancellation_state)) {
    co_return std::vector<AgentIdentity>{};
  }
  if (!frame) {
    log::warn(k_target,
              fmt::format("backing agent REQUEST_IDENTITIES failed: {}", frame.error().message()));
    co_return std::vector<AgentIdentity>{};
  }
  if (frame->type != k_agent_identities_answer) {
    log::warn(
        k_target,
        fmt::format("backing agent responded to REQUEST_IDENTITIES with unexpected type 0x{:02x}",
                    frame->type));
    co_return std::vector<AgentIdentity>{};
  }
  auto identities = parse_identities_answer(frame->payload);
  if (!identities) {
    log::warn(k_target, "backing agent's identities answer was malformed; ignoring");
    co_return std::vector<AgentIdentity>{};
  }
  co_return std::move(*identities);
}

// Runs one exchange with the backing agent while watching the client, so that a client that
// gives up while the backing agent hangs releases its sockets at once. nullopt: the client
// left first, and the exchange was dropped (the connection then has to end).
template <class T>
[[nodiscard]] asio::awaitable<std::optional<T>> while_client_stays(ClientSession& s,
                                                                   asio::awaitable<T> exchange) {
  WatchedExchange watch(s, ClientWatch::Wake::gone);
  // A stop request ends the exchange at its current wait with operation_aborted, in its result.
  std::optional<T> result = co_await std::move(exchange);
  if (watch.end()) {
    log::debug(k_target, "client disconnected while the backing agent was busy");
    co_return std::nullopt;
  }
  co_return result;
}

asio::awaitable<StepResult> merge_identities(ClientSession& s) {
  std::vector<AgentIdentity> identities;
  if (s.backing) {
    auto from_backing = co_await while_client_stays(s, backing_identities(*s.backing));
    if (!from_backing) co_return Step::end;
    if (!*from_backing) co_return std::unexpected(std::move(from_backing->error()));
    identities = std::move(**from_backing);
  }
  if (s.settings.remote_keys) {
    for (const RemoteKey& key : *s.settings.remote_keys) {
      identities.push_back({key.key_blob, Bytes(key.label.begin(), key.label.end())});
    }
  }
  retain_allowed_identities(identities, s.settings);
  co_return co_await answer(s, k_agent_identities_answer, encode_identities_answer(identities));
}

// The sign handling raced against the client: whichever of the handling's answer and the
// client's readiness (buffered bytes, new bytes, its end, an error) comes first decides. The
// answer is written here, once the client watch has ended.
asio::awaitable<StepResult> sign_with_watch(ClientSession& s, ByteView payload) {
  // Bytes of a next request already buffered: the client was ready first.
  if (s.client.in_avail() > 0) co_return Step::end;
  AgentIoResult<AgentFrame> handled;
  {
    WatchedExchange watch(s, ClientWatch::Wake::readable);
    handled = co_await handle_intercepted_sign(payload, s.settings, s.kept_binding, s.caller,
                                               s.backing ? &*s.backing : nullptr);
    if (watch.end()) {
      // The client was ready first: the handling stopped at its wait with an error (an
      // abandoned round trip, an aborted exchange with the backing agent), its daemon
      // connection closed, and the client gets nothing. Unless the handling had its answer
      // already when the watch fired; then the answer goes out and the connection goes on.
      if (!handled) co_return Step::end;
      co_await asio::this_coro::reset_cancellation_state();
    }
  }
  if (!handled) co_return io_failure(handled.error());
  co_return co_await answer(s, handled->type, handled->payload);
}

asio::awaitable<StepResult> session_bind(ClientSession& s, ByteView payload) {
  if (!s.kept_binding) {
    for (const DestinationPin& pin : s.settings.signing_policy) {
      if (verify_session_bind(payload, &pin)) {
        s.kept_binding = Bytes(payload.begin(), payload.end());
        co_return co_await answer(s, k_agent_success, {});
      }
    }
  }
  // A second binding, or one that no pin accepts, ends the connection after the refusal.
  auto refused = co_await refuse(s);
  if (!refused) co_return refused;
  co_return Step::end;
}

// Sends one frame to the backing agent unchanged and reads its answer.
[[nodiscard]] asio::awaitable<AgentIoResult<AgentFrame>> backing_exchange(AgentStream& backing,
                                                                          const AgentFrame& frame) {
  auto written = co_await write_agent_frame(backing.next_layer(), frame.type, frame.payload);
  if (!written) co_return std::unexpected(std::move(written.error()));
  co_return co_await read_agent_frame(backing);
}

asio::awaitable<StepResult> pass_through(ClientSession& s, const AgentFrame& frame) {
  const ProxySettings& settings = s.settings;
  if (!settings.signing_policy.empty() || settings.agentauth_only || settings.ssh_auth_only ||
      !s.backing) {
    co_return co_await refuse(s);
  }
  auto reply = co_await while_client_stays(s, backing_exchange(*s.backing, frame));
  if (!reply) co_return Step::end;
  if (!*reply) co_return io_failure(reply->error());
  co_return co_await answer(s, (*reply)->type, (*reply)->payload);
}

asio::awaitable<StepResult> dispatch(ClientSession& s, const AgentFrame& frame) {
  switch (frame.type) {
    case k_agentc_request_identities:
      co_return co_await merge_identities(s);
    case k_agentc_sign_request:
      co_return co_await sign_with_watch(s, frame.payload);
    case k_agentc_extension:
      if (!s.settings.signing_policy.empty()) co_return co_await session_bind(s, frame.payload);
      break;
    default:
      break;
  }
  co_return co_await pass_through(s, frame);
}

// Runs the frame loop. A value: the connection ended without error.
[[nodiscard]] asio::awaitable<std::expected<void, std::string>> frame_loop(ClientSession& s) {
  for (;;) {
    auto frame = co_await read_agent_frame(s.client);
    if (!frame) {
      if (frame.error().kind == AgentIoErrc::unexpected_eof) {
        log::debug(k_target, "client disconnected");
        co_return std::expected<void, std::string>{};
      }
      co_return io_failure(frame.error());
    }
    auto step = co_await dispatch(s, *frame);
    if (!step) co_return std::unexpected(std::move(step.error()));
    if (*step == Step::end) co_return std::expected<void, std::string>{};
  }
}

// Caller context, backing connection, frame loop. A value: ended without error.
[[nodiscard]] asio::awaitable<std::expected<void, std::string>> run_connection(ClientSession& s) {
  if (s.settings.caller_context) {
    s.caller = s.settings.caller_context;
  } else {
    s.caller = read_caller_ssh_context(socket_peer_pid(s.client.next_layer().native_handle()));
  }
  if (const auto& path = s.settings.backing_agent) {
    std::string target = *path;
    // A busy backing agent is waited for, but not for a client that has gone meanwhile.
    auto connected = co_await while_client_stays(s, sys::connect_unix(std::move(target)));
    if (!connected) co_return std::expected<void, std::string>{};
    auto& backing = *connected;
    if (!backing) {
      const std::string text = backing.error().message();
      log::error(k_target, fmt::format("failed to connect to backing agent {}: {}",
                                       display_socket_path(*path), text));
      co_return std::unexpected(text);
    }
    auto executor = backing->get_executor();
    s.backing.emplace(executor, k_agent_read_buffer);
    attach_socket(*s.backing, std::move(*backing));
  }
  co_return co_await frame_loop(s);
}

// Runs the connection on a coroutine of its own, whose stop requests come from the client
// watch. A stop request is a value here: the wait it interrupts ends with operation_aborted,
// later waits do not start (sys/cancellation.hpp), and each layer carries the outcome in its
// own error (an abandoned round trip, a dropped exchange); nothing throws for it.
asio::awaitable<void> run_session(ClientSession& s) {
  co_await asio::this_coro::throw_if_cancelled(false);
  const std::expected<void, std::string> ended = co_await run_connection(s);
  if (!ended) log::debug(k_target, fmt::format("proxy session ended: {}", ended.error()));
  close_agent_socket(s.client.next_layer());
  if (s.backing) close_agent_socket(s.backing->next_layer());
}

}  // namespace

void retain_allowed_identities(std::vector<AgentIdentity>& identities,
                               const ProxySettings& settings) {
  std::erase_if(identities, [&](const AgentIdentity& identity) {
    return !key_allowed(settings.allowed_key_fingerprints, identity.key_blob);
  });
}

asio::awaitable<void> serve_proxy_client(UnixSocket client, ProxySettings settings) {
  auto executor = client.get_executor();
  ClientSession s(executor, std::move(client), std::move(settings));
  auto [failure] = co_await asio::co_spawn(
      executor, run_session(s), asio::bind_cancellation_slot(s.watch.connection_slot(), k_nothrow));
  // An exception here is a fault (no memory, a bug of ours), never a stop request or a peer's
  // doing: it ends this connection only, and its text is logged like any other end.
  if (!failure) co_return;
  if (const auto text = fault_text(failure))
    log::debug(k_target, fmt::format("proxy session ended: {}", *text));
}

}  // namespace karvel::sshagent
