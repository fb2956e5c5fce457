// A fast stand-in daemon for benchmarks: approves every approval request at once.
//
//     karvel_fast_standin SOCKET [PHONE_SEED_HEX]
//
// With a phone seed (32 bytes in hex), a request that carries a sign payload is answered
// with the Ed25519 signature of that key over the payload's base64-decoded data, as a phone
// would sign it; the key reference is not compared.
//
// Single-threaded, epoll, non-blocking sockets; the project's own codec reads the request id
// and challenge and writes Ack and ApprovalResponse, both in one write. Any other frame, or a
// request it cannot read, closes the connection. Prints "ready" once listening. The Python
// stand-in costs far more per exchange than the proxy itself, so timings against it measure
// the stand-in; this one costs a few microseconds.

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/base64.hpp"
#include "base/hex.hpp"
#include "crypto/ed25519.hpp"
#include "msgpack/reader.hpp"
#include "protocol/encode.hpp"
#include "protocol/frame.hpp"
#include "sys/listener.hpp"

namespace {

using karvel::base::Bytes;
using karvel::base::ByteView;
namespace msgpack = karvel::msgpack;
namespace protocol = karvel::protocol;

struct Request {
  karvel::base::Uuid request_id;
  std::string challenge;
  std::optional<std::string> sign_data_b64;  // sign_payload.data
};

// The seed of the phone key, when one was given.
std::optional<karvel::crypto::Ed25519Seed> g_phone_seed;

// sign_payload.data of a SignPayload map; nullopt when the map cannot be read.
std::optional<std::string> read_sign_data(msgpack::Reader& r) {
  auto head = msgpack::take_head(r);
  if (!head || head->kind != msgpack::ValueKind::map) return std::nullopt;
  std::string data;
  for (std::uint32_t i = 0; i < head->count; ++i) {
    auto key = msgpack::read_msgpack_string(r);
    if (!key) return std::nullopt;
    if (*key == "data") {
      auto value = msgpack::read_msgpack_string(r);
      if (!value) return std::nullopt;
      data = std::move(*value);
    } else if (!msgpack::skip_msgpack_value(r)) {
      return std::nullopt;
    }
  }
  return data;
}

// The request id and challenge of an ApprovalRequest payload (a map); nullopt otherwise.
std::optional<Request> read_request(ByteView payload) {
  msgpack::Reader r(payload);
  auto head = msgpack::take_head(r);
  if (!head || head->kind != msgpack::ValueKind::map) return std::nullopt;
  Request out;
  bool have_id = false;
  for (std::uint32_t i = 0; i < head->count; ++i) {
    auto key = msgpack::read_msgpack_string(r);
    if (!key) return std::nullopt;
    if (*key == "request_id") {
      auto id = msgpack::read_msgpack_uuid(r);
      if (!id) return std::nullopt;
      out.request_id = *id;
      have_id = true;
    } else if (*key == "challenge") {
      auto challenge = msgpack::read_msgpack_string(r);
      if (!challenge) return std::nullopt;
      out.challenge = std::move(*challenge);
    } else if (*key == "sign_payload" && g_phone_seed) {
      out.sign_data_b64 = read_sign_data(r);
      if (!out.sign_data_b64) return std::nullopt;
    } else if (!msgpack::skip_msgpack_value(r)) {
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
  if (request->sign_data_b64) {
    const auto data = karvel::base::base64_decode(*request->sign_data_b64);
    if (!data) return {};
    const auto signature = karvel::crypto::ed25519_sign(*g_phone_seed, *data);
    const auto public_key = karvel::crypto::ed25519_public_key_from_seed(*g_phone_seed);
    response.signature = protocol::ReturnedSignature{
        protocol::KeyAlgorithm::Ed25519,
        protocol::material::Raw{karvel::base::base64_encode(public_key)},
        karvel::base::hex_encode(signature)};
  }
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
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: karvel_fast_standin SOCKET [PHONE_SEED_HEX]\n");
    return 2;
  }
  if (argc == 3) {
    const auto seed = karvel::base::hex_decode(argv[2]);
    if (!seed || seed->size() != 32) {
      std::fprintf(stderr, "karvel_fast_standin: the phone seed is 32 bytes in hex\n");
      return 2;
    }
    g_phone_seed.emplace();
    std::copy(seed->begin(), seed->end(), g_phone_seed->begin());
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
