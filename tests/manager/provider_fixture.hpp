#pragma once
// Test rig for the providers: Ed25519 keys from fixed seeds, sign requests, a pinned server
// with its session binding and host-bound login data, a configuration around them, and
// helpers to run an attempt or to abandon it part way.

#include <signal.h>
#include <sys/stat.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "base/base64.hpp"
#include "base/hex.hpp"
#include "crypto/ed25519.hpp"
#include "manager/unified.hpp"
#include "sshagent/remote_key.hpp"
#include "sshagent/signing_policy.hpp"
#include "support/run_async.hpp"
#include "support/standin.hpp"

namespace karvel::manager {

inline bool operator==(const AttemptResult& a, const AttemptResult& b) {
  return a.kind == b.kind && a.signature == b.signature;
}
inline void PrintTo(const AttemptResult& r, std::ostream* os) {
  *os << (r.kind == AttemptKind::Signed     ? "Signed"
          : r.kind == AttemptKind::Rejected ? "Rejected"
                                            : "Failed")
      << " with " << r.signature.size() << " signature bytes";
}

}  // namespace karvel::manager

namespace karvel::manager::testing {

using namespace std::chrono_literals;
using base::Bytes;
using base::ByteView;

// The three results, for tables of expectations.
inline AttemptResult Signed(Bytes answer) {
  return {AttemptKind::Signed, std::move(answer)};
}
inline const AttemptResult Rejected{AttemptKind::Rejected, {}};
inline const AttemptResult Failed{AttemptKind::Failed, {}};
using karvel::testing::TempDir;

inline Bytes ssh_string(ByteView body) {
  Bytes out(4 + body.size());
  for (int i = 0; i < 4; ++i) out[i] = std::uint8_t(body.size() >> (24 - 8 * i));
  std::copy(body.begin(), body.end(), out.begin() + 4);
  return out;
}
inline Bytes ssh_string(std::string_view text) {
  return ssh_string(base::as_bytes(text));
}
inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// An Ed25519 key made from a seed of one repeated byte.
struct Key {
  crypto::Ed25519Seed seed{};
  crypto::Ed25519PublicKey public_key{};

  explicit Key(std::uint8_t fill) {
    seed.fill(fill);
    public_key = crypto::ed25519_public_key_from_seed(seed);
  }
  Bytes blob() const { return concat({ssh_string("ssh-ed25519"), ssh_string(public_key)}); }
  std::string line(std::string_view comment = "test-key") const {
    return "ssh-ed25519 " + base::base64_encode(blob()) + " " + std::string(comment);
  }
  std::string fingerprint() const { return sshagent::ssh_fingerprint(blob()); }
  std::string seed_hex() const { return base::hex_encode(seed); }
  Bytes signature(ByteView data) const {
    const auto sig = crypto::ed25519_sign(seed, data);
    return Bytes(sig.begin(), sig.end());
  }
  // A SIGN_RESPONSE body: the signature blob as one SSH string.
  Bytes sign_answer(ByteView data) const {
    return ssh_string(concat({ssh_string("ssh-ed25519"), ssh_string(signature(data))}));
  }
};

// A pinned SSH server: its host key, one session and the binding the client would send.
struct Server {
  Key host{0x51};
  Bytes session_id = Bytes(32, 0x5a);
  std::string user = "deploy";
  std::string label = "prod";

  sshagent::DestinationConfig pin() const { return {host.line("host"), user, label}; }
  Bytes binding() const {
    return concat(
        {ssh_string(sshagent::k_session_bind_extension), ssh_string(host.blob()),
         ssh_string(session_id),
         ssh_string(concat({ssh_string("ssh-ed25519"), ssh_string(host.signature(session_id))})),
         Bytes{0}});
  }
  // The data a client signs to log in with key through the host-bound method.
  Bytes login_data(const Key& key) const {
    return concat({ssh_string(session_id), Bytes{50}, ssh_string(user),
                   ssh_string("ssh-connection"), ssh_string(sshagent::k_hostbound_method), Bytes{1},
                   ssh_string("ssh-ed25519"), ssh_string(key.blob()), ssh_string(host.blob())});
  }
};

inline sshagent::SignRequest sign_request(const Key& key, Bytes data, std::uint32_t flags = 0) {
  return {key.blob(), std::move(data), flags};
}

// The compiled form of a configuration that need not pass validation: what the providers and
// the identity list read, parsed here the way validation parses it.
inline CompiledConfig compile_unchecked(UnifiedConfig config) {
  CompiledConfig c;
  c.pins = sshagent::build_signing_policy(config.ssh_agent).value();
  c.remote_keys = std::make_shared<const std::vector<sshagent::RemoteKey>>(
      sshagent::parse_remote_keys(config.ssh_agent.remote_keys).value());
  for (const CommandProvider& command : config.agent.commands)
    c.command_keys.push_back(
        sshagent::parse_remote_key_line({command.public_key, command.id}).value());
  c.source = std::move(config);
  return c;
}
inline ConfigRef compiled(UnifiedConfig config) {
  return std::make_shared<const CompiledConfig>(compile_unchecked(std::move(config)));
}

// A configuration that validates nothing: the tables the providers read.
inline UnifiedConfig base_config() {
  UnifiedConfig config;
  config.agent.socket_path = "/nonexistent/agent.sock";
  config.agent.management_socket = "/nonexistent/manage.sock";
  config.agent.native_agent = "/nonexistent/native.sock";
  config.ssh_agent.socket_path = "/nonexistent/proxy.sock";
  config.ssh_agent.karveld_socket = "/nonexistent/karveld.sock";
  return config;
}

inline SignAttempt attempt_for(UnifiedConfig config, std::string provider,
                               sshagent::SignRequest request, Bytes session_bind = {}) {
  SignAttempt a;
  a.config = compiled(std::move(config));
  a.provider = std::move(provider);
  a.fingerprint = sshagent::ssh_fingerprint(request.key_blob);
  a.request_payload = sshagent::encode_sign_request(request);
  a.request = std::move(request);
  a.session_bind = std::move(session_bind);
  a.operation_id = *base::Uuid::parse("01890a5d-ac96-774b-bcce-b302099a8057");
  return a;
}

inline void ignore_sigpipe() {
  ::signal(SIGPIPE, SIG_IGN);
}

// Runs the attempt to its end on a fresh single-threaded executor.
template <class Make>
AttemptResult run_attempt(Make make) {
  asio::io_context io;
  std::optional<AttemptResult> result;
  auto body = [&]() -> asio::awaitable<void> { result = co_await make(); };
  asio::co_spawn(io, body(), asio::detached);
  io.run();
  return result.value_or(AttemptResult{});
}

using karvel::testing::eventually;

// Runs the attempt until pred holds, then drops it the way the race does when another event
// wins. True when pred held first (the attempt was abandoned); false when the attempt ended.
template <class Make>
bool abandon_attempt_when(Make make, std::function<bool()> pred) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  std::optional<std::size_t> winner;
  std::exception_ptr failure;
  auto body = [&]() -> asio::awaitable<void> {
    // Named operands: g++ 12 mishandles temporaries passed straight into coroutines.
    auto attempt = make();
    auto watch = eventually(pred, 20s);
    auto first = co_await (std::move(attempt) || std::move(watch));
    winner = first.index();
  };
  asio::co_spawn(io, body(), [&](std::exception_ptr e) { failure = e; });
  io.run_for(30s);
  if (failure) std::rethrow_exception(failure);
  return winner == 1u;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Whether the process is gone: no such pid, or a zombie its parent has not reaped yet.
inline bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::string field, name, state;
  std::ifstream("/proc/" + std::to_string(pid) + "/stat") >> field >> name >> state;
  return state.empty() || state == "Z";
}

inline bool eventually_gone(pid_t pid) {
  for (int i = 0; i < 1000; ++i) {
    if (process_gone(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

}  // namespace karvel::manager::testing
