#pragma once
// The identity list of the agent socket: native, phone and command provider keys, filtered
// by the preference, the credentials and the session binding, without duplicates, in the
// order of identity_order and the preference.

#include <asio/awaitable.hpp>
#include <vector>

#include "manager/compiled_config.hpp"
#include "sshagent/agent_proto.hpp"

namespace karvel::manager {

// The keys offered on the agent socket, the native agent asked over a fresh connection.
asio::awaitable<std::vector<sshagent::AgentIdentity>> list_unified_identities(
    ConfigRef config, base::Bytes session_bind);

// The ordering and merging part of list_unified_identities, given the native identities.
std::vector<sshagent::AgentIdentity> unified_identities(
    const CompiledConfig& config, const base::Bytes& session_bind,
    std::vector<sshagent::AgentIdentity> native);

}  // namespace karvel::manager
