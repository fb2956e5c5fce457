#pragma once
// Test rig for the approval proxy: the proxy on one end of a socket pair with a scripted
// client on the other, a captured log, a scriptable fake backing agent, a real OpenSSH
// ssh-agent holding a fresh Ed25519 key, and SSH wire builders.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstring>
#include <exception>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.hpp"
#include "base/log.hpp"
#include "sshagent/agent_frame.hpp"
#include "sshagent/proxy.hpp"
#include "support/process.hpp"
#include "support/run_async.hpp"
#include "support/ssh_wire.hpp"
#include "support/standin.hpp"

namespace karvel::sshagent {

// Frame comparison and printing for the tests (found by argument-dependent lookup).
inline bool operator==(const AgentFrame& a, const AgentFrame& b) {
  return a.type == b.type && a.payload == b.payload;
}
inline void PrintTo(const AgentFrame& f, std::ostream* os) {
  *os << "frame type " << int(f.type) << " with " << f.payload.size() << " payload bytes";
}

}  // namespace karvel::sshagent

namespace karvel::sshagent::proxytest {

using namespace std::chrono_literals;
using protocol::UnixSocket;
using testing::run_program;
using testing::TempDir;

// ---------------------------------------------------------------------------------------
// SSH wire builders.

using testing::Wire;

inline Bytes sign_payload(ByteView key_blob, ByteView data, std::uint32_t flags = 0) {
  return encode_sign_request(
      SignRequest{Bytes(key_blob.begin(), key_blob.end()), Bytes(data.begin(), data.end()), flags});
}

// The preimage ssh-keygen -Y sign hands to the agent.
inline Bytes sshsig_data(std::string_view ns = "file") {
  Bytes hash(64, 0xab);
  Wire w;
  for (char c : std::string_view("SSHSIG")) w.byte(std::uint8_t(c));
  return w.str(ns).str("").str("sha512").str(hash).out;
}

// A plain "publickey" login request for key_blob.
inline Bytes login_data(ByteView key_blob, std::string_view user = "alice") {
  Bytes session(32, 0x11);
  return Wire{}
      .str(session)
      .byte(50)
      .str(user)
      .str("ssh-connection")
      .str("publickey")
      .byte(1)
      .str("ssh-ed25519")
      .str(key_blob)
      .out;
}

inline Bytes ed25519_blob(std::uint8_t fill) {
  return Wire{}.str("ssh-ed25519").str(Bytes(32, fill)).out;
}

inline Bytes rsa_blob() {
  return Wire{}.str("ssh-rsa").str(Bytes{1, 0, 1}).str(Bytes(64, 0xc3)).out;
}

inline std::string fixture_text(const char* name) {
  std::ifstream in(std::string(KARVEL_SOURCE_DIR) + "/tests/sshagent/fixtures/" + name,
                   std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
inline Bytes fixture(const char* name) {
  return base::to_bytes(fixture_text(name));
}
inline std::string first_word(const std::string& s, std::size_t word = 0) {
  std::istringstream in(s);
  std::string w;
  for (std::size_t i = 0; i <= word; ++i) in >> w;
  return w;
}

// The blob of an OpenSSH public-key line.
inline Bytes blob_of_line(const std::string& line) {
  return base::base64_decode(first_word(line, 1)).value_or(Bytes{});
}

inline RemoteKey remote_key(std::uint8_t fill, std::string label) {
  RemoteKey key;
  key.key_blob = ed25519_blob(fill);
  key.label = std::move(label);
  key.fingerprint = ssh_fingerprint(key.key_blob);
  key.public_key.fill(fill);
  return key;
}

// ---------------------------------------------------------------------------------------
// The proxy's log, captured into a file for one test.

class LogCapture {
 public:
  LogCapture() {
    m_path = m_dir.path() / "log";
    m_fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    base::log::set_output(m_fd, false);
    base::log::set_filter("karvel_ssh_agent::proxy=debug");
  }
  ~LogCapture() {
    base::log::set_filter("");
    base::log::set_output(1, false);
    ::close(m_fd);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every line, without the time stamp: "LEVEL target: message fields".
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::ifstream in(m_path);
    std::string line;
    while (std::getline(in, line)) {
      auto start = line.find_first_not_of(' ', line.find(' '));
      out.push_back(start == std::string::npos ? line : line.substr(start));
    }
    return out;
  }
  // The lines joined, for failure messages and substring checks.
  std::string text() const {
    std::string out;
    for (auto& l : lines()) out += l + "\n";
    return out;
  }
  // Lines holding the text.
  std::size_t count(std::string_view needle) const {
    std::size_t n = 0;
    for (auto& l : lines()) n += l.find(needle) != std::string::npos;
    return n;
  }

 private:
  TempDir m_dir;
  std::filesystem::path m_path;
  int m_fd = -1;
};

// ---------------------------------------------------------------------------------------
// Running the proxy against a scripted client.

inline asio::awaitable<void> send_frame(UnixSocket& socket, std::uint8_t type, ByteView payload) {
  auto r = co_await write_agent_frame(socket, type, payload);
  if (!r) throw std::runtime_error("client write failed: " + r.error().message());
}

// The next frame, or nullopt when the proxy closed the connection.
inline asio::awaitable<std::optional<AgentFrame>> next_frame(UnixSocket& socket) {
  auto r = co_await read_agent_frame(socket);
  if (!r) co_return std::nullopt;
  co_return std::move(*r);
}

using karvel::testing::eventually;

// Runs serve_proxy_client on one end of a socket pair and script(client end) on the other
// until both have finished. False when either is still running after the limit.
template <class Script>
bool run_proxy(ProxySettings settings, Script script, std::chrono::seconds limit = 15s) {
  asio::io_context io;
  UnixSocket server(io), client(io);
  asio::local::connect_pair(server, client);
  bool served = false, scripted = false;
  std::exception_ptr failure;
  asio::co_spawn(io, serve_proxy_client(std::move(server), std::move(settings)),
                 [&](std::exception_ptr) { served = true; });
  asio::co_spawn(io, script(client), [&](std::exception_ptr e) {
    scripted = true;
    failure = e;
  });
  io.run_for(limit);
  if (failure) std::rethrow_exception(failure);
  return served && scripted;
}

// Sends each request and reads one reply to it; a closed connection gives nullopt and ends
// the conversation. The client then closes its end.
inline std::vector<std::optional<AgentFrame>> converse(ProxySettings settings,
                                                       std::vector<AgentFrame> requests) {
  std::vector<std::optional<AgentFrame>> replies;
  bool done = run_proxy(std::move(settings), [&](UnixSocket& c) -> asio::awaitable<void> {
    for (const auto& r : requests) {
      // A write refused because the proxy has closed counts as a closed connection.
      auto written = co_await write_agent_frame(c, r.type, r.payload);
      std::optional<AgentFrame> reply;
      if (written) reply = co_await next_frame(c);
      replies.push_back(std::move(reply));
      if (!replies.back()) break;
    }
    c.close();
  });
  if (!done) throw std::runtime_error("proxy conversation did not finish");
  return replies;
}

inline AgentFrame request_identities() {
  return {k_agentc_request_identities, {}};
}
inline AgentFrame sign_request(ByteView payload) {
  return {k_agentc_sign_request, Bytes(payload.begin(), payload.end())};
}

// ---------------------------------------------------------------------------------------
// Backing agents.

// A backing agent that answers each frame with reply(frame); nullopt closes the connection.
// Served on its own thread with blocking I/O; records every frame it received.
class FakeAgent {
 public:
  using Reply = std::function<std::optional<AgentFrame>(const AgentFrame&)>;

  explicit FakeAgent(Reply reply) : m_reply(std::move(reply)) {
    m_path = (m_dir.path() / "agent.sock").string();
    m_listen = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, m_path.c_str(), sizeof addr.sun_path - 1);
    if (::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(m_listen, 8) != 0 || ::pipe2(m_stop, O_CLOEXEC) != 0) {
      throw std::runtime_error("fake agent cannot listen");
    }
    m_thread = std::thread([this] { serve(); });
  }
  ~FakeAgent() {
    ::write(m_stop[1], "x", 1);
    m_thread.join();
    ::close(m_listen);
    ::close(m_stop[0]);
    ::close(m_stop[1]);
  }
  FakeAgent(const FakeAgent&) = delete;
  FakeAgent& operator=(const FakeAgent&) = delete;

  const std::string& path() const { return m_path; }
  std::vector<AgentFrame> received() const {
    std::lock_guard lock(m_mutex);
    return m_received;
  }
  int connections() const {
    std::lock_guard lock(m_mutex);
    return m_connections;
  }

 private:
  bool wait_readable(int fd) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
    return ::poll(fds, 2, -1) > 0 && !(fds[1].revents & POLLIN);
  }
  bool read_all(int fd, std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      if (!wait_readable(fd)) return false;
      ssize_t got = ::read(fd, p, n);
      if (got <= 0) return false;
      p += got;
      n -= std::size_t(got);
    }
    return true;
  }
  void serve() {
    while (wait_readable(m_listen)) {
      int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      {
        std::lock_guard lock(m_mutex);
        ++m_connections;
      }
      for (;;) {
        std::uint8_t head[4];
        if (!read_all(fd, head, 4)) break;
        std::uint32_t len =
            (std::uint32_t(head[0]) << 24) | (head[1] << 16) | (head[2] << 8) | head[3];
        if (len == 0 || len > k_max_agent_frame) break;
        Bytes body(len);
        if (!read_all(fd, body.data(), len)) break;
        AgentFrame frame{body[0], Bytes(body.begin() + 1, body.end())};
        {
          std::lock_guard lock(m_mutex);
          m_received.push_back(frame);
        }
        auto reply = m_reply(frame);
        if (!reply) break;
        Bytes out = Wire{}.u32(std::uint32_t(reply->payload.size() + 1)).byte(reply->type).out;
        out.insert(out.end(), reply->payload.begin(), reply->payload.end());
        if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) != ssize_t(out.size())) break;
      }
      ::close(fd);
    }
  }

  TempDir m_dir;
  std::string m_path;
  Reply m_reply;
  int m_listen = -1;
  int m_stop[2] = {-1, -1};
  std::thread m_thread;
  mutable std::mutex m_mutex;
  std::vector<AgentFrame> m_received;
  int m_connections = 0;
};

// A real OpenSSH ssh-agent (foreground, own socket) holding one fresh Ed25519 key.
class RealAgent {
 public:
  RealAgent() {
    m_path = (m_dir.path() / "agent.sock").string();
    m_program.emplace(std::vector<std::string>{"ssh-agent", "-D", "-a", m_path});
    for (int i = 0; i < 3000 && !std::filesystem::exists(m_path); ++i)
      std::this_thread::sleep_for(10ms);
    const std::string key = (m_dir.path() / "id_ed25519").string();
    if (run_program(
            {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "proxy-test-key", "-f", key})
                .status != 0 ||
        run_program({"ssh-add", key}, {"SSH_AUTH_SOCK=" + m_path}).status != 0) {
      throw std::runtime_error("cannot prepare the ssh-agent key");
    }
    std::ifstream in(key + ".pub");
    std::string line((std::istreambuf_iterator<char>(in)), {});
    m_blob = blob_of_line(line);
  }
  RealAgent(const RealAgent&) = delete;
  RealAgent& operator=(const RealAgent&) = delete;

  const std::string& path() const { return m_path; }
  const Bytes& key_blob() const { return m_blob; }

 private:
  TempDir m_dir;
  std::string m_path;
  std::optional<testing::BackgroundProgram> m_program;  // stopped before m_dir goes
  Bytes m_blob;
};

}  // namespace karvel::sshagent::proxytest
