#pragma once
// The unified agent socket: one connection served from the native agent, phone-held keys and
// command providers, every sign request an operation of the manager. The parts it is made of
// are declared beside it: the attempt (attempt.hpp), the native provider
// (native_provider.hpp), the identity list (identity_list.hpp) and the race (race.hpp).

#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>
#include <expected>
#include <string>

#include "manager/attempt.hpp"
#include "manager/identity_list.hpp"
#include "manager/manager.hpp"
#include "manager/native_provider.hpp"
#include "manager/race.hpp"
#include "sshagent/agent_frame.hpp"
#include "sys/unix_socket.hpp"

namespace karvel::manager {

using AgentSocket = sys::UnixSocket;

// Serves one accepted client until it leaves, breaks a rule or an I/O error ends it; the
// error is what ended it ("Agent belongs to another user" for a peer of another uid).
// Sign attempts go through runner (run_sign_attempt in the program, a fake in tests).
[[nodiscard]] asio::awaitable<std::expected<void, std::string>> run_unified_connection(
    AgentSocket socket, Manager manager, AttemptRunner runner = run_sign_attempt);

// The connection task: run_unified_connection, with its error as the debug event "Agent
// client closed: {}".
asio::awaitable<void> serve_agent_client(AgentSocket socket, Manager manager);

}  // namespace karvel::manager
