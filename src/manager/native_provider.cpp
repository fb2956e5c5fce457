/*
 * Talks to the user's own SSH agent over a new Unix socket for each request. forward_until
 * connects, arms a timer that closes the socket at the deadline when one is given, and runs
 * exchange, which replays the session binding before the request. It releases the socket only
 * after handing back the answer. Forwarding uses no deadline, while identity queries use a
 * 2-second one and turn any failure into an empty list. A sign attempt either goes through the
 * phone provider for approval or sends the sign request directly and checks the returned
 * signature.
 */
#include "manager/native_provider.hpp"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <memory>

#include "manager/eligibility.hpp"
#include "manager/phone_provider.hpp"
#include "sys/connect.hpp"

namespace karvel::manager {

using base::Bytes;
using sshagent::AgentFrame;
using sshagent::AgentIdentity;
using sshagent::AgentIoResult;

namespace {

// The request on a connected socket, after the session binding when there is one.
[[nodiscard]] asio::awaitable<AgentIoResult<AgentFrame>> exchange(sys::UnixSocket& socket,
                                                                  std::uint8_t type, Bytes body,
                                                                  Bytes session_bind) {
  // The binding's answer is read and dropped whatever its type, so the request is still sent to an
  // agent that refuses the extension.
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

// forward_to_native_agent, given up at deadline when there is one: the connection attempts
// stop then, and the socket is closed under a pending exchange, which then fails.
[[nodiscard]] asio::awaitable<AgentIoResult<AgentFrame>> forward_until(
    std::uint8_t type, Bytes body, Bytes session_bind, std::string native_agent,
    sys::ConnectDeadline deadline) {
  auto connected = co_await sys::connect_unix(std::move(native_agent), deadline);
  if (!connected) co_return std::unexpected(sshagent::agent_io_error(connected.error()));
  // Held through a shared_ptr so the timer handler can keep only a weak_ptr; if the socket has
  // already been released when the timer fires, the lock fails and nothing is closed.
  auto socket = std::make_shared<sys::UnixSocket>(std::move(*connected));
  const auto executor = socket->get_executor();
  asio::steady_timer limit(executor);
  if (deadline) {
    limit.expires_at(*deadline);
    limit.async_wait([watched = std::weak_ptr(socket)](std::error_code ec) {
      auto expired = watched.lock();
      if (ec || !expired) return;  // cancelled: the exchange ended in time
      std::error_code ignored;
      // Closing cancels the socket's pending reads and writes, so the awaited exchange resumes
      // with an error instead of waiting on a silent agent.
      expired->close(ignored);
    });
  }
  auto answer = co_await exchange(*socket, type, std::move(body), std::move(session_bind));
  // The handler then runs with operation_aborted and returns without closing the socket.
  limit.cancel();
  // The native agent wakes when the connection closes: close it once the caller has had its
  // answer, not on the way to it.
  asio::post(executor, [closing = std::move(socket)] {});
  // The posted handler holds the last reference, so the socket is destroyed when the executor runs
  // it, after this coroutine has returned the answer.
  co_return answer;
}

}  // namespace

asio::awaitable<AgentIoResult<AgentFrame>> forward_to_native_agent(std::uint8_t type, Bytes body,
                                                                   Bytes session_bind,
                                                                   std::string native_agent) {
  // With no deadline, no timer is armed, and the exchange can wait as long as the agent takes.
  auto answer = co_await forward_until(type, std::move(body), std::move(session_bind),
                                       std::move(native_agent), std::nullopt);
  co_return answer;
}

asio::awaitable<std::vector<AgentIdentity>> native_identities(Bytes session_bind,
                                                              std::string native_agent,
                                                              bool require_answer_type) {
  // The identities request has an empty body; the deadline is fixed when the query starts and
  // covers both the connection and the exchange.
  auto answer = co_await forward_until(sshagent::k_agentc_request_identities, {},
                                       std::move(session_bind), std::move(native_agent),
                                       std::chrono::steady_clock::now() + k_native_query_limit);
  if (!answer) co_return std::vector<AgentIdentity>{};
  if (require_answer_type && answer->type != sshagent::k_agent_identities_answer)
    co_return std::vector<AgentIdentity>{};
  auto parsed = sshagent::parse_identities_answer(answer->payload);
  // A body that does not parse yields an empty list, the same as a failed exchange.
  co_return parsed ? std::move(*parsed) : std::vector<AgentIdentity>{};
}

asio::awaitable<std::vector<AgentIdentity>> query_native_identities(Bytes session_bind,
                                                                    std::string native_agent) {
  auto ids = co_await native_identities(std::move(session_bind), std::move(native_agent), false);
  co_return ids;
}

asio::awaitable<AttemptResult> run_native_attempt(SignAttempt attempt) {
  // When the key has no credential, or its credential does not ask for native approval, the
  // request goes straight to the native agent.
  const Credential* credential = credential_for(attempt.config->agent(), attempt.fingerprint);
  if (credential && credential->native_approval) {
    // The native agent signs, once the daemon has approved through the phone.
    PhoneAttempt phone = phone_attempt_of(std::move(attempt), true);
    AttemptResult result = co_await run_phone_attempt(std::move(phone));
    co_return result;
  }
  // request_payload and session_bind are copied rather than moved, because attempt.request is
  // still read when the answer is checked.
  auto answer =
      co_await forward_to_native_agent(sshagent::k_agentc_sign_request, attempt.request_payload,
                                       attempt.session_bind, attempt.config->agent().native_agent);
  if (!answer || answer->type != sshagent::k_agent_sign_response ||
      !signature_answer_valid(attempt.request, answer->payload))
    co_return AttemptResult{};
  co_return AttemptResult{AttemptKind::Signed, std::move(answer->payload)};
}

}  // namespace karvel::manager
