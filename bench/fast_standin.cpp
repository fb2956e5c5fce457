// A fast stand-in daemon for benchmarks: approves every approval request at once.
//
//     karvel_fast_standin SOCKET
//
// Single-threaded, epoll, non-blocking sockets; the project's own codec reads the request id
// and challenge and writes Ack and ApprovalResponse, both in one write. Any other frame, or a
// request it cannot read, closes the connection. Prints "ready" once listening. The Python
// stand-in costs far more per exchange than the proxy itself, so timings against it measure
// the stand-in; this one costs a few microseconds.

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>

#include "protocol/encode.hpp"
#include "protocol/frame.hpp"
#include "protocol/msgpack_reader.hpp"
#include "sys/listener.hpp"

namespace {

using karvel::base::Bytes;
using karvel::base::ByteView;
namespace protocol = karvel::protocol;

struct Request {
  karvel::base::Uuid request_id;
  std::string challenge;
};

// The request id and challenge of an ApprovalRequest payload (a map); nullopt otherwise.
std::optional<Request> read_request(ByteView payload) {
  protocol::MsgpackReader r(payload);
  auto head = protocol::take_head(r);
  if (!head || head->kind != protocol::ValueKind::Map) return std::nullopt;
  Request out;
  bool have_id = false;
  for (std::uint32_t i = 0; i < head->count; ++i) {
    auto key = protocol::read_msgpack_string(r);
    if (!key) return std::nullopt;
    if (*key == "request_id") {
      auto id = protocol::read_msgpack_uuid(r);
      if (!id) return std::nullopt;
      out.request_id = *id;
      have_id = true;
    } else if (*key == "challenge") {
      auto challenge = protocol::read_msgpack_string(r);
      if (!challenge) return std::nullopt;
      out.challenge = std::move(*challenge);
    } else if (!protocol::skip_msgpack_value(r)) {
      return std::nullopt;
    }
  }
  if (!have_id) return std::nullopt;
  return out;
}

void append_frame(Bytes& out, std::uint8_t type, const Bytes& payload) {
  const auto length = static_cast<std::uint32_t>(payload.size() + 1);
  out.insert(out.end(), {std::uint8_t(length >> 24), std::uint8_t(length >> 16),
                         std::uint8_t(length >> 8), std::uint8_t(length), type});
  out.insert(out.end(), payload.begin(), payload.end());
}

// Ack and Approved response for one request; empty when the request cannot be read.
Bytes answer(ByteView payload) {
  auto request = read_request(payload);
  if (!request) return {};
  protocol::ApprovalResponse response;
  response.request_id = request->request_id;
  response.decision = protocol::Decision::Approved;
  response.challenge_echo = request->challenge;
  auto ack = protocol::encode_ack(protocol::Ack{request->request_id});
  auto approved = protocol::encode_approval_response(response);
  if (!ack || !approved) return {};
  Bytes out;
  append_frame(out, protocol::k_msg_ack, *ack);
  append_frame(out, protocol::k_msg_approval_response, *approved);
  return out;
}

// Answers every complete frame in buffer; false when the connection must close.
bool serve(int fd, Bytes& buffer) {
  std::size_t used = 0;
  while (buffer.size() - used >= 4) {
    const std::uint8_t* p = buffer.data() + used;
    const std::uint32_t length = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                                 (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
    if (length == 0 || length > protocol::k_max_frame_len) return false;
    if (buffer.size() - used < 4 + std::size_t{length}) break;
    if (p[4] != protocol::k_msg_approval_request) return false;
    const Bytes reply = answer(ByteView(p + 5, length - 1));
    if (reply.empty()) return false;
    // Replies are small: the socket buffer takes them whole, or the peer is gone.
    if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply.size()))
      return false;
    used += 4 + length;
  }
  buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(used));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: karvel_fast_standin SOCKET\n");
    return 2;
  }
  auto listener = karvel::sys::listen_private(argv[1]);
  if (!listener) {
    std::fprintf(stderr, "karvel_fast_standin: %s\n", listener.error().message().c_str());
    return 1;
  }
  const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = listener->get();
  ::epoll_ctl(epoll, EPOLL_CTL_ADD, listener->get(), &event);
  std::unordered_map<int, Bytes> buffers;
  std::printf("ready\n");
  std::fflush(stdout);

  epoll_event ready[64];
  std::uint8_t chunk[65536];
  for (;;) {
    const int n = ::epoll_wait(epoll, ready, 64, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return 1;
    for (int i = 0; i < n; ++i) {
      const int fd = ready[i].data.fd;
      if (fd == listener->get()) {
        for (;;) {
          const int client = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (client < 0) break;
          event.events = EPOLLIN;
          event.data.fd = client;
          ::epoll_ctl(epoll, EPOLL_CTL_ADD, client, &event);
          buffers[client];
        }
        continue;
      }
      Bytes& buffer = buffers[fd];
      bool open = true;
      for (;;) {
        const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got > 0) {
          buffer.insert(buffer.end(), chunk, chunk + got);
          if (static_cast<std::size_t>(got) < sizeof chunk) break;
          continue;
        }
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) break;
        open = false;  // end of stream or error
        break;
      }
      if (open) open = serve(fd, buffer);
      if (!open) {
        ::close(fd);  // also leaves the epoll set
        buffers.erase(fd);
      }
    }
  }
}
