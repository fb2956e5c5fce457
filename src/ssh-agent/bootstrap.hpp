#pragma once
// The onboarding material of bootstrap-remote: keys file, PAM stanza, runbook, one-shot script.

#include <ostream>

#include "ssh-agent/args.hpp"

namespace karvel::ssh_agent {

// Writes the runbook, with every artifact inside it, to out.
void run_bootstrap_remote(const BootstrapArgs& args, std::ostream& out);

}  // namespace karvel::ssh_agent
