#pragma once
// The SSH client configuration fragment that the user includes from ~/.ssh/config.

#include <string>

#include "manager/config_records.hpp"

namespace karvel::manager {

// The fragment for the agent table of config: a header line, the native forwarding hosts,
// the hosts served through this agent, and each managed host's address, port and user.
// Every line ends with a line feed. A native_agent path holding a blank is written in
// double quotes; validation has refused control characters, quotes, backslashes, "%" and
// "$" in it.
std::string render_client_fragment(const UnifiedConfig& config);

}  // namespace karvel::manager
