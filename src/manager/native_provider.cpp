#include "manager/native_provider.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "manager/eligibility.hpp"
#include "manager/phone_provider.hpp"
#include "sys/connect.hpp"

namespace karvel::manager {

using namespace asio::experimental::awaitable_operators;
using base::Bytes;
using sshagent::AgentFrame;
using sshagent::AgentIdentity;
using sshagent::AgentIoResult;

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
  // The native agent wakes when the connection closes: close it once the caller has had its
  // answer, not on the way to it.
  asio::post(socket.get_executor(), [closing = std::move(socket)] {});
  co_return answer;
}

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

asio::awaitable<std::vector<AgentIdentity>> query_native_identities(Bytes session_bind,
                                                                    std::string native_agent) {
  auto ids = co_await native_identities(std::move(session_bind), std::move(native_agent), false);
  co_return ids;
}

asio::awaitable<AttemptResult> run_native_attempt(SignAttempt attempt) {
  const Credential* credential = credential_for(attempt.config->agent(), attempt.fingerprint);
  if (credential && credential->native_approval) {
    // The native agent signs, once the daemon has approved through the phone.
    PhoneAttempt phone = phone_attempt_of(std::move(attempt), true);
    AttemptResult result = co_await run_phone_attempt(std::move(phone));
    co_return result;
  }
  auto answer =
      co_await forward_to_native_agent(sshagent::k_agentc_sign_request, attempt.request_payload,
                                       attempt.session_bind, attempt.config->agent().native_agent);
  if (!answer || answer->type != sshagent::k_agent_sign_response ||
      !signature_answer_valid(attempt.request, answer->payload))
    co_return AttemptResult{};
  co_return AttemptResult{AttemptKind::signed_, std::move(answer->payload)};
}

}  // namespace karvel::manager
