// The length-prefixed frame reader, over a plain socket and over a read buffer far smaller
// than the frame (so the prefix, the type byte and the body arrive in many pieces).

#include "sys/frames.hpp"

#include <gtest/gtest.h>

#include <asio/buffered_read_stream.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <exception>
#include <memory>
#include <optional>

#include "support/run_async.hpp"

namespace karvel::sys {
namespace {

using Socket = asio::local::stream_protocol::socket;

constexpr std::uint32_t k_limit = 40000;

struct Case {
  const char* name;
  std::uint32_t length;  // the length prefix
  std::size_t sent;      // how many bytes, the prefix's included, the peer sends and closes
  std::optional<FrameErrc> error;
};

// The peer's bytes: the prefix, then the type byte 0x42 and a counting payload.
base::Bytes wire_of(const Case& c) {
  base::Bytes wire{std::uint8_t(c.length >> 24), std::uint8_t(c.length >> 16),
                   std::uint8_t(c.length >> 8), std::uint8_t(c.length)};
  for (std::size_t i = 0; wire.size() < c.sent; ++i)
    wire.push_back(i == 0 ? 0x42 : std::uint8_t(i * 7));
  wire.resize(c.sent);
  return wire;
}

asio::awaitable<void> send_and_close(Socket& peer, base::Bytes wire) {
  co_await asio::async_write(peer, asio::buffer(wire), asio::use_awaitable);
  peer.close();
}

// Sends the case's bytes from the peer's side, closes it, and reads one frame with limit.
template <class Reader>
[[nodiscard]] FrameResult<Frame> read_case(const Case& c, Reader make_reader) {
  asio::io_context io;
  Socket ours(io), peer(io);
  asio::local::connect_pair(ours, peer);
  asio::co_spawn(io, send_and_close(peer, wire_of(c)), asio::detached);
  auto reader = make_reader(ours);
  std::optional<FrameResult<Frame>> out;
  asio::co_spawn(io, read_frame(*reader, k_limit), [&](std::exception_ptr e, FrameResult<Frame> r) {
    if (e) std::rethrow_exception(e);
    out = std::move(r);
  });
  io.run();
  return std::move(*out);
}

TEST(Frames, ReadsAndRefusesOverPlainAndBufferedStreams) {
  const Case cases[] = {
      {"type byte alone", 1, 5, std::nullopt},
      {"at the limit, over several body steps", k_limit, 4 + k_limit, std::nullopt},
      {"one above the limit", k_limit + 1, 12, FrameErrc::too_large},
      {"largest prefix", 0xffffffff, 12, FrameErrc::too_large},
      {"zero length", 0, 12, FrameErrc::zero_length},
      {"nothing at all", 5, 0, FrameErrc::end_of_stream},
      {"ends inside the prefix", 5, 2, FrameErrc::end_of_stream},
      {"ends after the prefix", 5, 4, FrameErrc::end_of_stream},
      {"ends inside the body", k_limit, 20000, FrameErrc::end_of_stream},
  };
  const auto plain = [](Socket& s) { return &s; };
  const auto buffered = [](Socket& s) {
    return std::make_unique<asio::buffered_read_stream<Socket&>>(s, 7);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool through_buffer : {false, true}) {
      SCOPED_TRACE(through_buffer ? "buffered" : "plain");
      auto r = through_buffer ? read_case(c, buffered) : read_case(c, plain);
      if (c.error) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, *c.error);
        if (*c.error == FrameErrc::too_large) {
          EXPECT_EQ(r.error().length, c.length);
        }
        continue;
      }
      ASSERT_TRUE(r) << int(r.error().kind);
      EXPECT_EQ(r->type, 0x42);
      const auto wire = wire_of(c);
      EXPECT_EQ(r->payload, base::Bytes(wire.begin() + 5, wire.end()));
    }
  }
}

// A coroutine asked to stop (and not throwing for it) starts no transfer: no wait that nothing
// would end, and no bytes sent after the stop.
TEST(Frames, ACoroutineAskedToStopNeitherReadsNorWrites) {
  asio::io_context io;
  Socket ours(io), peer(io);
  asio::local::connect_pair(ours, peer);
  const base::Bytes payload{1, 2, 3};
  const auto read = testing::run_stopped(io, [&] { return read_frame(ours, k_limit); });
  ASSERT_TRUE(read) << "the read waited";
  ASSERT_FALSE(*read);
  EXPECT_EQ(read->error().kind, FrameErrc::stream);
  EXPECT_EQ(read->error().code, asio::error::operation_aborted);

  const auto written =
      testing::run_stopped(io, [&] { return write_frame(ours, 0x42, payload, k_limit); });
  ASSERT_TRUE(written);
  ASSERT_FALSE(*written);
  EXPECT_EQ(written->error().kind, FrameErrc::stream);
  EXPECT_EQ(written->error().code, asio::error::operation_aborted);
  EXPECT_EQ(peer.available(), 0u);
}

}  // namespace
}  // namespace karvel::sys
