#pragma once
// The native provider: the user's own SSH agent, reached over a fresh connection for every
// request, with the connection's session binding replayed first.

#include <asio/awaitable.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "manager/attempt.hpp"
#include "sshagent/agent_frame.hpp"
#include "sshagent/agent_proto.hpp"

namespace karvel::manager {

// How long a native identity query may take.
inline constexpr std::chrono::seconds k_native_query_limit{2};

// One request to the native agent over a fresh connection: the session binding first when
// there is one (its answer read and dropped), then the request; the answer frame or the
// error that stopped the exchange. No time limit of its own.
[[nodiscard]] asio::awaitable<sshagent::AgentIoResult<sshagent::AgentFrame>>
forward_to_native_agent(std::uint8_t type, base::Bytes body, base::Bytes session_bind,
                        std::string native_agent);

// The native agent's identities, or none when it fails or takes longer than 2 seconds. With
// require_answer_type the answer must be an IDENTITIES_ANSWER; otherwise any body that
// parses as one is taken.
asio::awaitable<std::vector<sshagent::AgentIdentity>> native_identities(base::Bytes session_bind,
                                                                        std::string native_agent,
                                                                        bool require_answer_type);

// native_identities of any answer type: the query of a sign request.
asio::awaitable<std::vector<sshagent::AgentIdentity>> query_native_identities(
    base::Bytes session_bind, std::string native_agent);

// One attempt with the native agent: through the phone's approval first when the key's
// credential asks for it, else the request straight to the native agent, whose answer must
// check (signature_answer_valid).
asio::awaitable<AttemptResult> run_native_attempt(SignAttempt attempt);

}  // namespace karvel::manager
