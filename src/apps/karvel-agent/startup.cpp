#include "apps/karvel-agent/startup.hpp"

#include <fcntl.h>
#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <functional>
#include <ostream>

#include "base/log.hpp"
#include "manager/client_fragment.hpp"
#include "manager/config_file.hpp"
#include "manager/management.hpp"
#include "manager/manager.hpp"
#include "manager/private_socket.hpp"
#include "manager/unified.hpp"
#include "manager/validate.hpp"
#include "sys/accept_errors.hpp"
#include "sys/os_error.hpp"
#include "sys/runtime.hpp"

namespace karvel::agent {
namespace {

constexpr std::string_view k_target = "karvel_agent";

using Socket = asio::local::stream_protocol::socket;
using Acceptor = asio::local::stream_protocol::acceptor;
// Serves one accepted connection on its own executor; owns the socket.
using ConnectionHandler = std::function<asio::awaitable<void>(Socket)>;

// Accepts until an accept fails, and returns that failure's text. Running out of
// descriptors or memory is no failure: accepting pauses a moment and goes on, with one log
// event per episode. Each connection runs as a detached task on the runtime's next executor.
asio::awaitable<std::string> accept_loop(Acceptor* listener, sys::Runtime* runtime,
                                         ConnectionHandler handler) {
  constexpr auto k_nothrow = asio::experimental::as_tuple(asio::use_awaitable);
  asio::steady_timer pause(listener->get_executor());
  sys::AcceptErrorEpisodes episodes;
  for (;;) {
    auto& executor = runtime->next();
    auto [ec, client] = co_await listener->async_accept(executor, k_nothrow);
    if (ec) {
      if (!sys::is_transient_accept_error(ec)) co_return sys::os_error_text(ec);
      if (episodes.begins_episode(sys::AcceptErrorEpisodes::Clock::now()))
        base::log::error(k_target, fmt::format("accept error: {}", ec.message()));
      pause.expires_after(sys::k_accept_pause);
      auto [paused] = co_await pause.async_wait(k_nothrow);
      if (paused) co_return sys::os_error_text(paused);  // cancelled: the other loop ended
      continue;
    }
    // asio opens accepted sockets without close-on-exec; child processes must not get them.
    ::fcntl(client.native_handle(), F_SETFD, FD_CLOEXEC);
    asio::co_spawn(executor, handler(std::move(client)), asio::detached);
  }
}

// Runs both accept loops together; the first to end ends both, with its failure.
asio::awaitable<std::string> run_agent_and_management(Acceptor* agent, Acceptor* management,
                                                      sys::Runtime* runtime,
                                                      manager::Manager manager) {
  using namespace asio::experimental::awaitable_operators;
  ConnectionHandler agent_client = [manager](Socket socket) {
    return manager::serve_agent_client(std::move(socket), manager);
  };
  ConnectionHandler management_client = [manager](Socket socket) {
    return manager::handle_management_connection(std::move(socket), manager);
  };
  auto ended = co_await (accept_loop(agent, runtime, agent_client) ||
                         accept_loop(management, runtime, management_client));
  co_return std::visit([](std::string& s) { return std::move(s); }, ended);
}

std::expected<Acceptor, std::string> adopt(asio::io_context& context, sys::UniqueFd fd) {
  Acceptor acceptor(context);
  std::error_code ec;
  acceptor.assign(asio::local::stream_protocol(), fd.get(), ec);
  if (ec) return std::unexpected(sys::os_error_text(ec));
  fd.release();
  return acceptor;
}

}  // namespace

std::expected<void, std::string> agent_main(const Args& args, std::ostream& out) {
  auto config = manager::load_config_file(args.config);
  if (!config) return std::unexpected(std::move(config).error());
  if (auto valid = manager::validate_unified_config(*config); !valid)
    return std::unexpected(std::move(valid).error());

  // One-shot answers touch nothing: no socket, no directory, no history.
  if (args.print_client_config) {
    out << manager::render_client_fragment(*config);
    return {};
  }
  if (args.check) {
    out << "Configuration valid\n";
    return {};
  }

  // Each idle client holds a descriptor: serve as many as the hard limit allows. Where the
  // limit cannot be raised, the soft one stays and exhaustion only pauses accepting.
  (void)sys::raise_descriptor_limit();
  sys::Runtime runtime(sys::Runtime::server_executors());
  auto agent_fd = manager::bind_private_socket(config->agent.socket_path);
  if (!agent_fd) return std::unexpected(std::move(agent_fd).error());
  auto management_fd = manager::bind_private_socket(config->agent.management_socket);
  if (!management_fd) return std::unexpected(std::move(management_fd).error());
  auto manager = manager::Manager::load_history(std::move(*config), args.config);
  if (!manager) return std::unexpected(std::move(manager).error());
  auto agent = adopt(runtime.main(), std::move(*agent_fd));
  if (!agent) return std::unexpected(std::move(agent).error());
  auto management = adopt(runtime.main(), std::move(*management_fd));
  if (!management) return std::unexpected(std::move(management).error());

  auto ended = runtime.block_on(
      run_agent_and_management(&*agent, &*management, &runtime, std::move(*manager)));
  if (!ended) {
    // SIGINT or SIGTERM: the process ends as the signal would have ended it; the socket
    // files stay for the next start to replace.
    sys::reraise_stop_signal(runtime.stop_signal());
    return {};
  }
  return std::unexpected(std::move(*ended));
}

}  // namespace karvel::agent
