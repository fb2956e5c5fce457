#pragma once
// Start-up of the proxy program: configuration, signing policy, backing agent, the private
// listening socket and the accept loop.

#include <expected>
#include <optional>
#include <string>

#include "sshagent/config.hpp"
#include "sys/unique_fd.hpp"

namespace karvel::ssh_agent {

struct RunArgs;

// Applies the run options to the configuration: texts replace configured values, the two
// flags can only switch their settings on.
void merge_run_args(sshagent::Config& config, const RunArgs& args);

// The backing agent: the configured one when not empty, else a non-empty SSH_AUTH_SOCK.
[[nodiscard]] std::optional<std::string> choose_backing_agent(const sshagent::Config& config,
                                                              const char* ssh_auth_sock);

// Whether the backing agent is the socket bound at socket_path: the same abstract name, or a
// path that reaches the same socket file once every link and relative part is resolved.
// False when either path names nothing.
bool is_own_socket(const std::string& backing_agent, const std::string& socket_path);

// Prepares the socket at path (sys::listen_private): refuses a live socket or anything that
// is not a socket, removes a stale socket, binds (with no access for others at any moment),
// listens and checks the mode 0600. Returns the listening descriptor, or the error text to log.
[[nodiscard]] std::expected<sys::UniqueFd, std::string> prepare_listener(const std::string& path);

// Runs the proxy until SIGINT or SIGTERM, which end the process as their default action
// would once every executor has stopped; returns 1 after logging a start-up failure.
int run_proxy(const RunArgs& args);

}  // namespace karvel::ssh_agent
