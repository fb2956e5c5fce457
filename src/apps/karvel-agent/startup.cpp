#include "apps/karvel-agent/startup.hpp"

#include <fmt/format.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/local/stream_protocol.hpp>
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
#include "sys/accept_loop.hpp"
#include "sys/os_error.hpp"
#include "sys/runtime.hpp"

namespace karvel::agent {
namespace {

constexpr std::string_view k_target = "karvel_agent";

// Accepts until an accept fails, and returns that failure's text. Running out of
// descriptors or memory is no failure: accepting pauses a moment and goes on.
asio::awaitable<std::string> accept_loop(sys::UnixAcceptor* listener, sys::Runtime* runtime,
                                         sys::ConnectionHandler handler) {
  auto ended = co_await sys::accept_connections(
      *listener, *runtime, k_target, sys::OtherAcceptErrors::end_loop, std::move(handler));
  co_return sys::os_error_text(ended);
}

// Runs both accept loops together; the first to end ends both, with its failure.
asio::awaitable<std::string> run_agent_and_management(sys::UnixAcceptor* agent,
                                                      sys::UnixAcceptor* management,
                                                      sys::Runtime* runtime,
                                                      manager::Manager manager) {
  using namespace asio::experimental::awaitable_operators;
  sys::ConnectionHandler agent_client = [manager](sys::UnixSocket socket) {
    return manager::serve_agent_client(std::move(socket), manager);
  };
  sys::ConnectionHandler management_client = [manager](sys::UnixSocket socket) {
    return manager::handle_management_connection(std::move(socket), manager);
  };
  auto ended = co_await (accept_loop(agent, runtime, agent_client) ||
                         accept_loop(management, runtime, management_client));
  co_return std::visit([](std::string& s) { return std::move(s); }, ended);
}

[[nodiscard]] std::expected<sys::UnixAcceptor, std::string> adopt(asio::io_context& context,
                                                                  sys::UniqueFd fd) {
  auto acceptor = sys::adopt_listener(context, std::move(fd));
  if (!acceptor) return std::unexpected(sys::os_error_text(acceptor.error()));
  return std::move(*acceptor);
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
  static_cast<void>(sys::raise_descriptor_limit());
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
