// PLACEHOLDER until the onboarding renderer lands: replace this whole file.
#include "ssh-agent/bootstrap.hpp"

namespace karvel::ssh_agent {

void run_bootstrap_remote(const BootstrapArgs&, std::ostream& out) { out << "not yet\n"; }

}  // namespace karvel::ssh_agent
