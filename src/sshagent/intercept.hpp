#pragma once
// The handling of one sign request (message 13) of a proxy client: local checks, then the
// phone-key road or the daemon's approval for a backing-agent key, and one answer.

#include <asio/awaitable.hpp>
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
// its current wait, closes its daemon connection, logs nothing more and fails with
// abandoned_error(). The awaiting coroutine takes stop requests as values
// (asio::this_coro::throw_if_cancelled(false)), as the proxy's connections do.
[[nodiscard]] asio::awaitable<AgentIoResult<AgentFrame>> handle_intercepted_sign(
    ByteView payload, const ProxySettings& settings, const std::optional<Bytes>& kept_binding,
    const std::optional<CallerContext>& caller, AgentStream* backing);

// The answer SSH_AGENT_FAILURE (type 5, empty payload).
AgentFrame agent_failure();

// The path as shown in a log message: an abstract name (leading NUL) as "@name".
std::string display_socket_path(std::string_view path);

}  // namespace karvel::sshagent
