#pragma once
// The handling of one sign request (message 13) of a proxy client: local checks, then the
// phone-key road or the daemon's approval for a backing-agent key, and one answer.

#include <asio/awaitable.hpp>
#include <asio/cancellation_state.hpp>
#include <optional>

#include "sshagent/agent_frame.hpp"
#include "sshagent/agent_stream.hpp"
#include "sshagent/caller_context.hpp"
#include "sshagent/proxy_settings.hpp"

namespace karvel::sshagent {

// Log target of the proxy's connections.
inline constexpr std::string_view k_proxy_log_target = "karvel_ssh_agent::proxy";

// Handles one sign request payload and gives the one answer for the client, without writing
// it: SSH_AGENT_FAILURE, the backing agent's answer after an approval (relayed unchanged), or
// the phone road's answer. Fails only with an I/O error of the exchange with the backing
// agent, or when the awaiting coroutine is cancelled (the client went away): then it stops at
// its current wait, closes its daemon connection and logs nothing more.
asio::awaitable<AgentIoResult<AgentFrame>> handle_intercepted_sign(
    ByteView payload, const ProxySettings& settings, const std::optional<Bytes>& kept_binding,
    const std::optional<CallerContext>& caller, AgentStream* backing);

// The answer SSH_AGENT_FAILURE (type 5, empty payload).
AgentFrame agent_failure();

// True when the coroutine whose cancellation state this is has been asked to stop; use as
// stop_requested(co_await asio::this_coro::cancellation_state), which never throws.
bool stop_requested(const asio::cancellation_state& state);

// False while the awaiting coroutine runs on. Once it has been asked to stop, awaiting this
// throws asio's operation_aborted instead (as any awaited operation then does); the proxy's
// race catches it. Prefer stop_requested.
asio::awaitable<bool> cancellation_requested();

// The path as shown in a log message: an abstract name (leading NUL) as "@name".
std::string display_socket_path(std::string_view path);

}  // namespace karvel::sshagent
