/*
 * Finds keys in a compiled configuration by linear scan; the first match wins and a miss gives
 * null.
 */
#include "manager/compiled_config.hpp"

#include <algorithm>

namespace karvel::manager {

const sshagent::RemoteKey* CompiledConfig::remote_key(base::ByteView key_blob) const {
  for (const sshagent::RemoteKey& key : *remote_keys)
    if (std::ranges::equal(key.key_blob, key_blob)) return &key;
  return nullptr;
}

const sshagent::RemoteKey* CompiledConfig::command_key(std::string_view id) const {
  const auto& commands = source.agent.commands;
  // Providers and keys pair by position; stopping at the shorter list keeps the index in range.
  for (std::size_t i = 0; i < commands.size() && i < command_keys.size(); ++i)
    if (commands[i].id == id) return &command_keys[i];
  return nullptr;
}

}  // namespace karvel::manager
