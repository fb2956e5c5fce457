#pragma once
// One client connection of the approval proxy: identities answered from the backing agent
// and the phone-held keys, sign requests held for the daemon's approval while the client is
// watched, session binding against the destination pins, everything else refused or passed
// through to the backing agent.

#include <asio/awaitable.hpp>
#include <vector>

#include "protocol/frame.hpp"
#include "sshagent/agent_proto.hpp"
#include "sshagent/proxy_settings.hpp"

namespace karvel::sshagent {

// Serves one connected client until it goes away, misbehaves or is refused, then closes
// every socket of the connection. Never throws and returns nothing: every failure is logged
// (target karvel_ssh_agent::proxy) and ends only this connection. Every step of the
// connection runs on the client socket's executor, which must be single-threaded (one
// executor of sys::Runtime): the connection takes no strand and never changes threads.
asio::awaitable<void> serve_proxy_client(protocol::UnixSocket client, ProxySettings settings);

// Removes, in place and keeping the order of the rest, every identity whose key the
// settings' allowed_key_fingerprints refuse.
void retain_allowed_identities(std::vector<AgentIdentity>& identities,
                               const ProxySettings& settings);

}  // namespace karvel::sshagent
