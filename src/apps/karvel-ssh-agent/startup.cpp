#include "apps/karvel-ssh-agent/startup.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "apps/karvel-ssh-agent/args.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "sshagent/debug_text.hpp"
#include "sshagent/proxy.hpp"
#include "sshagent/remote_key.hpp"
#include "sshagent/signing_policy.hpp"

namespace karvel::ssh_agent {
namespace {

namespace log = base::log;
constexpr std::string_view k_target = "karvel_ssh_agent";

std::string errno_text(int err) {
  return std::strerror(err);
}

// Closes a descriptor on scope exit unless released.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

// Fills a socket address for a path or (leading NUL) an abstract name; false when too long.
bool make_address(const std::string& path, sockaddr_un& addr, socklen_t& len) {
  addr = {};
  addr.sun_family = AF_UNIX;
  const bool abstract = !path.empty() && path.front() == '\0';
  if (path.size() >= sizeof addr.sun_path + (abstract ? 1 : 0)) return false;
  if (!abstract && path.find('\0') != std::string::npos) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + (abstract ? 0 : 1));
  return true;
}

// Whether an agent answers at the socket path (a synchronous connect probe).
bool socket_is_live(const std::string& path) {
  sockaddr_un addr;
  socklen_t len;
  if (!make_address(path, addr, len)) return false;
  Fd probe{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (probe.fd < 0) return false;
  return ::connect(probe.fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0;
}

// What every accepted connection shares, fixed at start-up.
struct Shared {
  std::shared_ptr<const std::string> karveld_socket;
  std::shared_ptr<const std::optional<std::string>> backing_agent;
  std::shared_ptr<const std::vector<sshagent::RemoteKey>> remote_keys;
  std::vector<sshagent::DestinationPin> signing_policy;
  std::vector<std::string> allowed_key_fingerprints;
  std::optional<std::string> remote_host_hint;
  std::uint32_t remote_sign_timeout_secs = 120;
  bool always_require_approval = false;
  bool ssh_auth_only = false;
  bool agentauth_only = false;
  bool wait_until_decided = false;
};

sshagent::ProxySettings settings_for(const Shared& shared) {
  sshagent::ProxySettings s;
  s.karveld_socket = *shared.karveld_socket;
  s.allowed_key_fingerprints = shared.allowed_key_fingerprints;
  s.signing_policy = shared.signing_policy;
  s.backing_agent = *shared.backing_agent;
  s.remote_host_hint = shared.remote_host_hint;
  s.remote_keys = shared.remote_keys;
  s.remote_sign_timeout_secs = shared.remote_sign_timeout_secs;
  s.always_require_approval = shared.always_require_approval;
  s.ssh_auth_only = shared.ssh_auth_only;
  s.agentauth_only = shared.agentauth_only;
  s.wait_until_decided = shared.wait_until_decided;
  return s;
}

asio::awaitable<void> accept_loop(asio::local::stream_protocol::acceptor& listener,
                                  std::shared_ptr<const Shared> shared) {
  auto& io = static_cast<asio::io_context&>(listener.get_executor().context());
  for (;;) {
    // Each connection gets its own strand: its reads, writes and races never run at once.
    auto strand = asio::make_strand(io);
    auto [ec, client] =
        co_await listener.async_accept(strand, asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) {
      log::error(k_target, fmt::format("accept error: {}", ec.message()));
      continue;
    }
    // asio opens accepted sockets without close-on-exec.
    ::fcntl(client.native_handle(), F_SETFD, FD_CLOEXEC);
    sshagent::ProxySettings settings = settings_for(*shared);
    asio::co_spawn(strand, sshagent::serve_proxy_client(std::move(client), std::move(settings)),
                   asio::detached);
  }
}

}  // namespace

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

std::expected<int, std::string> prepare_listener(const std::string& path) {
  const std::string refusal = fmt::format("refusing to replace active or non-socket path {}", path);
  struct stat st {};
  const bool abstract = !path.empty() && path.front() == '\0';
  if (!abstract && ::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return std::unexpected(refusal);
    if (socket_is_live(path)) return std::unexpected(refusal);
    if (::unlink(path.c_str()) != 0) {
      return std::unexpected(fmt::format("cannot remove stale socket: {}", errno_text(errno)));
    }
  }

  sockaddr_un addr;
  socklen_t len = 0;
  if (!make_address(path, addr, len)) {
    return std::unexpected(
        fmt::format("failed to bind socket {}: {}", path, errno_text(ENAMETOOLONG)));
  }
  Fd fd{::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
  if (fd.fd < 0)
    return std::unexpected(fmt::format("failed to bind socket {}: {}", path, errno_text(errno)));
  // Bound under a umask that leaves nothing to group and others, so the socket is never
  // reachable by them, not even between bind and chmod.
  mode_t old_mask = ::umask(0177);
  int rc = ::bind(fd.fd, reinterpret_cast<const sockaddr*>(&addr), len);
  int bind_errno = errno;
  ::umask(old_mask);
  if (rc != 0) {
    return std::unexpected(
        fmt::format("failed to bind socket {}: {}", path, errno_text(bind_errno)));
  }
  if (::listen(fd.fd, INT_MAX) != 0) {
    return std::unexpected(fmt::format("failed to bind socket {}: {}", path, errno_text(errno)));
  }
  if (::chmod(path.c_str(), 0600) != 0) {
    return std::unexpected(fmt::format("cannot secure socket: {}", errno_text(errno)));
  }
  return fd.release();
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
      backing_agent ? "Some(" + sshagent::debug_quote(*backing_agent) + ")" : "None";
  log::info(k_target, "karvel-ssh-agent starting",
            {{"socket_path", log::Plain{config.socket_path}},
             {"backing_agent", log::Plain{backing_debug}},
             {"karveld_socket", log::Plain{config.karveld_socket}},
             {"always_require_approval", config.always_require_approval},
             {"remote_keys", static_cast<std::uint64_t>(remote_keys->size())}});

  auto listener_fd = prepare_listener(config.socket_path);
  if (!listener_fd) return fail(listener_fd.error());
  ::setenv("SSH_AUTH_SOCK", config.socket_path.c_str(), 1);
  log::info(k_target, fmt::format("listening on {}", config.socket_path));

  auto shared = std::make_shared<Shared>();
  shared->karveld_socket = std::make_shared<const std::string>(config.karveld_socket);
  shared->backing_agent = std::make_shared<const std::optional<std::string>>(backing_agent);
  shared->remote_keys =
      std::make_shared<const std::vector<sshagent::RemoteKey>>(std::move(*remote_keys));
  shared->signing_policy = std::move(*policy);
  shared->allowed_key_fingerprints = config.allowed_key_fingerprints;
  shared->remote_host_hint = config.remote_host_hint;
  shared->remote_sign_timeout_secs = config.remote_sign_timeout_secs;
  shared->always_require_approval = config.always_require_approval;
  shared->ssh_auth_only = config.ssh_auth_only;
  shared->agentauth_only = config.agentauth_only;
  shared->wait_until_decided = config.wait_until_decided;

  asio::io_context io;
  asio::local::stream_protocol::acceptor listener(io);
  std::error_code ec;
  listener.assign(asio::local::stream_protocol(), *listener_fd, ec);
  if (ec)
    return fail(fmt::format("failed to bind socket {}: {}", config.socket_path, ec.message()));
  asio::co_spawn(io, accept_loop(listener, shared), asio::detached);

  // The accept loop runs here; connections run on the workers as well.
  unsigned workers = std::max(2u, std::thread::hardware_concurrency());
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < workers; ++i) threads.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : threads) t.join();
  return 0;
}

}  // namespace karvel::ssh_agent
