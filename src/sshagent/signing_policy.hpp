#pragma once
// The signing policy: the validated settings and the ordered destination pins.

#include <expected>
#include <optional>
#include <vector>

#include "sshagent/config.hpp"
#include "sshagent/remote_key.hpp"
#include "sshagent/session_bind.hpp"

namespace karvel::sshagent {

// Checks the settings of config and builds the pin of its `destination` (nullopt when that
// key is absent). The first failed check comes back as a Parse error.
[[nodiscard]] std::expected<std::optional<DestinationPin>, ConfigError> validate_agent_config(
    const Config& config);

// The pins of `destination` then of each `destinations` entry, in order, each validated with
// the whole configuration. The first failure is returned and no pin.
[[nodiscard]] std::expected<std::vector<DestinationPin>, ConfigError> build_signing_policy(
    const Config& config);

}  // namespace karvel::sshagent
