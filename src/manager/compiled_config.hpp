#pragma once
// A configuration that passed validation, together with everything that validation parsed
// out of its text: the destination pins, the phone-held keys and the command providers'
// keys. It is built once per revision by validate_unified_config and never changes; the
// manager and every request in flight share it through a pointer, and nothing at list or
// sign time parses configuration text again.

#include <memory>
#include <string_view>
#include <vector>

#include "manager/config_records.hpp"
#include "sshagent/remote_key.hpp"
#include "sshagent/session_bind.hpp"

namespace karvel::manager {

struct CompiledConfig {
  UnifiedConfig source;
  // The signing policy: the pins of `destination`, then of each `destinations` entry.
  std::vector<sshagent::DestinationPin> pins;
  // The phone-held keys of remote_keys, in order; never null. Shared with the proxy
  // connections of phone attempts.
  std::shared_ptr<const std::vector<sshagent::RemoteKey>> remote_keys =
      std::make_shared<const std::vector<sshagent::RemoteKey>>();
  // The key of each command provider, in the order of source.agent.commands, labelled with
  // its id.
  std::vector<sshagent::RemoteKey> command_keys;

  const AgentSettings& agent() const { return source.agent; }
  const sshagent::Config& ssh_agent() const { return source.ssh_agent; }

  // The configured phone-held key whose blob is key_blob byte for byte, or null.
  const sshagent::RemoteKey* remote_key(base::ByteView key_blob) const;
  // The key of the command provider with this id, or null when there is no such provider.
  const sshagent::RemoteKey* command_key(std::string_view id) const;
};

// How a configuration revision is shared: immutable, replaced whole.
using ConfigRef = std::shared_ptr<const CompiledConfig>;

}  // namespace karvel::manager
