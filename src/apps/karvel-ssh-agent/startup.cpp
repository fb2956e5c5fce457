#include "apps/karvel-ssh-agent/startup.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/local/stream_protocol.hpp>
#include <cstdlib>
#include <optional>

#include "apps/karvel-ssh-agent/args.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "base/value_text.hpp"
#include "sshagent/intercept.hpp"
#include "sshagent/proxy.hpp"
#include "sshagent/remote_key.hpp"
#include "sshagent/signing_policy.hpp"
#include "sys/accept_loop.hpp"
#include "sys/listener.hpp"
#include "sys/runtime.hpp"
#include "sys/unix_address.hpp"

namespace karvel::ssh_agent {
namespace {

namespace log = base::log;
constexpr std::string_view k_target = "karvel_ssh_agent";

// Accepts for ever: a failed accept is logged and accepting goes on. Each connection goes to
// the next executor of the runtime and stays on its single thread, so it needs no strand; it
// gets its own copy of the settings.
asio::awaitable<void> accept_loop(sys::UnixAcceptor& listener, sys::Runtime& runtime,
                                  const sshagent::ProxySettings& settings) {
  sys::ConnectionHandler serve = [&settings](sys::UnixSocket client) {
    sshagent::ProxySettings copy = settings;
    return sshagent::serve_proxy_client(std::move(client), std::move(copy));
  };
  co_await sys::accept_connections(listener, runtime, k_target,
                                   sys::OtherAcceptErrors::log_and_go_on, std::move(serve));
}

}  // namespace

bool is_own_socket(const std::string& backing_agent, const std::string& socket_path) {
  const bool abstract = sys::is_abstract_socket_name(backing_agent);
  if (abstract || sys::is_abstract_socket_name(socket_path)) {
    return abstract && backing_agent == socket_path;
  }
  struct stat backing {};
  struct stat listening {};
  if (::stat(backing_agent.c_str(), &backing) != 0) return false;
  if (::stat(socket_path.c_str(), &listening) != 0) return false;
  return backing.st_dev == listening.st_dev && backing.st_ino == listening.st_ino;
}

void merge_run_args(sshagent::Config& config, const RunArgs& args) {
  if (args.socket_path) config.socket_path = *args.socket_path;
  if (args.backing_agent) config.backing_agent = *args.backing_agent;
  if (args.karveld_socket) config.karveld_socket = *args.karveld_socket;
  if (args.remote_host_hint) config.remote_host_hint = *args.remote_host_hint;
  if (args.always_require_approval) config.always_require_approval = true;
  if (args.ssh_auth_only) config.ssh_auth_only = true;
}

std::optional<std::string> choose_backing_agent(const sshagent::Config& config,
                                                const char* ssh_auth_sock) {
  if (config.backing_agent && !config.backing_agent->empty()) return config.backing_agent;
  if (ssh_auth_sock && *ssh_auth_sock && base::is_utf8(base::as_bytes(ssh_auth_sock))) {
    return std::string(ssh_auth_sock);
  }
  return std::nullopt;
}

std::expected<sys::UniqueFd, std::string> prepare_listener(const std::string& path) {
  auto listener = sys::listen_private(path);
  if (!listener) return std::unexpected(listener.error().message());
  return std::move(*listener);
}

int run_proxy(const RunArgs& args) {
  auto fail = [](const std::string& message) {
    log::error(k_target, message);
    return 1;
  };

  sshagent::Config config;
  if (args.config) {
    auto loaded = sshagent::load_config_file(*args.config);
    if (!loaded) return fail(fmt::format("failed to load config: {}", loaded.error().message()));
    config = std::move(*loaded);
  }
  merge_run_args(config, args);

  auto policy = sshagent::build_signing_policy(config);
  if (!policy) return fail(fmt::format("invalid signing policy: {}", policy.error().message()));
  if (config.socket_path.empty()) {
    return fail("socket_path is required (--socket-path or config file)");
  }
  // The system calls read a path only up to its first NUL: the stale-socket check and its
  // removal would act on a shorter path than the one configured. An abstract name starts with
  // a NUL and is its own kind.
  if (!sys::is_abstract_socket_name(config.socket_path) &&
      config.socket_path.find('\0') != std::string::npos) {
    return fail("paths must not contain interior null bytes");
  }
  auto remote_keys = sshagent::parse_remote_keys(config.remote_keys);
  if (!remote_keys) {
    return fail(fmt::format("invalid remote_keys config: {}", remote_keys.error().message()));
  }
  auto backing_agent = choose_backing_agent(config, std::getenv("SSH_AUTH_SOCK"));
  if (!backing_agent && remote_keys->empty()) {
    return fail(
        "no backing agent configured and SSH_AUTH_SOCK is not set, and no remote_keys are "
        "configured; use --backing-agent, set SSH_AUTH_SOCK, or configure remote_keys");
  }

  std::string backing_debug =
      backing_agent ? "Some(" + base::debug_quote(*backing_agent) + ")" : "None";
  log::info(k_target, "karvel-ssh-agent starting",
            {{"socket_path", log::Plain{config.socket_path}},
             {"backing_agent", log::Plain{backing_debug}},
             {"karveld_socket", log::Plain{config.karveld_socket}},
             {"always_require_approval", config.always_require_approval},
             {"remote_keys", static_cast<std::uint64_t>(remote_keys->size())}});

  sys::Runtime runtime(sys::Runtime::server_executors());
  auto listener_fd = prepare_listener(config.socket_path);
  if (!listener_fd) return fail(listener_fd.error());
  // Each client would make the proxy a client of itself, without end.
  if (backing_agent && is_own_socket(*backing_agent, config.socket_path)) {
    listener_fd->reset();
    if (!sys::is_abstract_socket_name(config.socket_path)) ::unlink(config.socket_path.c_str());
    return fail(
        fmt::format("backing agent {} is this proxy's own socket {}; point --backing-agent (or "
                    "SSH_AUTH_SOCK) at another SSH agent",
                    sshagent::display_socket_path(*backing_agent),
                    sshagent::display_socket_path(config.socket_path)));
  }
  ::setenv("SSH_AUTH_SOCK", config.socket_path.c_str(), 1);
  log::info(k_target, fmt::format("listening on {}", config.socket_path));

  const auto settings = sshagent::make_proxy_settings(config, std::move(backing_agent),
                                                      std::move(*policy), std::move(*remote_keys));
  auto listener = sys::adopt_listener(runtime.main(), std::move(*listener_fd));
  if (!listener) {
    return fail(fmt::format("failed to bind socket {}: {}", config.socket_path,
                            listener.error().message()));
  }
  asio::co_spawn(runtime.main(), accept_loop(*listener, runtime, settings), asio::detached);
  runtime.run();
  // SIGINT or SIGTERM: every executor has stopped and the connections are gone; the socket
  // file stays for the next start to replace. The process ends as the signal would end it.
  sys::reraise_stop_signal(runtime.stop_signal());
  return 0;
}

}  // namespace karvel::ssh_agent
