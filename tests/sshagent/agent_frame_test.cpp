/*
 * Tests for reading and writing length-prefixed SSH agent frames over a connected local socket
 * pair. Each test builds a `Pair`, puts raw bytes on one end, and drives `read_agent_frame` or
 * `write_agent_frame` on the other through `Pair::run`. The cases cover the length limits, refused
 * lengths, a stream that ends inside a frame, frames split across reads, and a write to a closed
 * peer.
 */
#include "sshagent/agent_frame.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <exception>
#include <optional>

namespace karvel::sshagent {
namespace {

using Socket = asio::local::stream_protocol::socket;

// Two connected local sockets sharing one io_context, so one test can act as both agent and client
// without threads.
struct Pair {
  asio::io_context io;
  Socket a{io};
  Socket b{io};
  Pair() { asio::local::connect_pair(a, b); }

  template <class T>
  T run(asio::awaitable<T> work) {
    std::optional<T> out;
    // Any exception from the coroutine is rethrown out of `io.run()`, so a throwing read fails the
    // test instead of leaving `out` empty.
    asio::co_spawn(io, std::move(work), [&](std::exception_ptr e, T v) {
      if (e) std::rethrow_exception(e);
      out = std::move(v);
    });
    io.run();
    // `run()` returns once the context runs out of work. Without `restart()`, a second `run` on
    // the same `Pair` would return at once without running anything.
    io.restart();
    return std::move(*out);
  }
};

// Big-endian 32-bit length prefix, most significant byte first; 5 becomes {0, 0, 0, 5}.
Bytes be32(std::uint32_t v) {
  return {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)};
}

TEST(AgentFrame, ReadsLengthsAtTheLimits) {
  struct Case {
    const char* name;
    std::uint32_t length;
  };
  const Case cases[] = {
      {"type byte alone", 1}, {"short payload", 5}, {"at the limit", k_max_agent_frame}};
  for (const auto& [name, length] : cases) {
    SCOPED_TRACE(name);
    Pair p;
    Bytes wire = be32(length);
    // The first body byte is the message type 13. Later bytes are the index truncated to a byte,
    // so a misplaced or dropped byte changes the payload.
    for (std::uint32_t i = 0; i < length; ++i) wire.push_back(std::uint8_t(i == 0 ? 13 : i));
    // Written from its own coroutine: a 1 MiB frame does not fit the socket buffer at once.
    asio::co_spawn(p.io, asio::async_write(p.a, asio::buffer(wire), asio::use_awaitable),
                   asio::detached);
    auto r = p.run(read_agent_frame(p.b));
    ASSERT_TRUE(r) << length << ": " << r.error().message();
    EXPECT_EQ(r->type, 13);
    // The payload is everything after the 4-byte length and the 1-byte type, so a length of 1
    // gives an empty payload.
    EXPECT_EQ(r->payload, Bytes(wire.begin() + 5, wire.end())) << length;
  }
}

// The length prefix alone decides refusal. A zero length, or anything above `k_max_agent_frame`
// (1048576, since one above is reported as 1048577), fails before any body byte is consumed.
TEST(AgentFrame, RefusesBadLengthsBeforeReadingTheBody) {
  struct Case {
    const char* name;
    std::uint32_t length;
    const char* text;
  };
  const Case cases[] = {
      {"zero", 0, "SSH agent frame length is zero"},
      {"one above the limit", k_max_agent_frame + 1, "SSH agent frame too large: 1048577 bytes"},
      {"largest prefix", 0xffffffff, "SSH agent frame too large: 4294967295 bytes"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    Bytes wire = be32(c.length);
    wire.insert(wire.end(), {13, 1, 2, 3});
    asio::write(p.a, asio::buffer(wire));
    auto r = p.run(read_agent_frame(p.b));
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind, AgentIoErrc::invalid_data);
    EXPECT_EQ(r.error().message(), c.text);
    // The body is still there, unread.
    std::array<std::uint8_t, 4> rest{};
    // This blocking read succeeds only if the refused read left exactly the four body bytes in the
    // socket.
    asio::read(p.b, asio::buffer(rest));
    EXPECT_EQ(rest, (std::array<std::uint8_t, 4>{13, 1, 2, 3}));
  }
}

// Closing the writer before a frame is complete, even before its first byte, gives
// `unexpected_eof` rather than a clean end.
TEST(AgentFrame, StreamEndingInsideAFrameIsUnexpectedEof) {
  struct Case {
    const char* name;
    Bytes wire;
  };
  const Case cases[] = {
      {"nothing", {}}, {"inside the length", {0, 0}}, {"inside the payload", {0, 0, 0, 5, 13, 1}}};
  for (const auto& [name, wire] : cases) {
    SCOPED_TRACE(name);
    Pair p;
    if (!wire.empty()) asio::write(p.a, asio::buffer(wire));
    // Closing the writer makes the reader see end of stream once the written bytes are drained.
    p.a.close();
    auto r = p.run(read_agent_frame(p.b));
    ASSERT_FALSE(r) << wire.size();
    EXPECT_EQ(r.error().kind, AgentIoErrc::unexpected_eof) << wire.size();
    EXPECT_EQ(r.error().message(), "unexpected end of stream");
  }
}

// Writes the bytes one at a time with a pause between, so the reader sees every split.
asio::awaitable<void> trickle(Socket& s, Bytes wire) {
  // The pause after each byte lets the reader's pending read complete with that one byte before
  // the next one arrives.
  asio::steady_timer timer(s.get_executor());
  for (auto byte : wire) {
    // `byte` lives in the coroutine frame, so the one-byte buffer stays valid across the
    // `co_await`.
    co_await asio::async_write(s, asio::buffer(&byte, 1), asio::use_awaitable);
    timer.expires_after(std::chrono::milliseconds(1));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

TEST(AgentFrame, ReassemblesAFrameSplitAcrossReads) {
  Pair p;
  asio::co_spawn(p.io, trickle(p.a, {0, 0, 0, 3, 14, 0xaa, 0xbb}), asio::detached);
  auto r = p.run(read_agent_frame(p.b));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->type, 14);
  EXPECT_EQ(r->payload, (Bytes{0xaa, 0xbb}));
}

TEST(AgentFrame, WritesLengthTypeAndPayload) {
  Pair p;
  auto w = p.run(write_agent_frame(p.a, k_agent_success, {}));
  ASSERT_TRUE(w);
  const Bytes payload{1, 2, 3};
  w = p.run(write_agent_frame(p.a, k_agentc_extension, payload));
  ASSERT_TRUE(w);
  std::array<std::uint8_t, 13> got{};
  asio::read(p.b, asio::buffer(got));
  // Two frames back to back: length 1 with type 6 and no payload, then length 4 with type 27 and
  // payload 1 2 3. That is 5 + 8 = 13 bytes.
  EXPECT_EQ(got, (std::array<std::uint8_t, 13>{0, 0, 0, 1, 6, 0, 0, 0, 4, 27, 1, 2, 3}));
}

TEST(AgentFrame, WriteToAClosedPeerIsAStreamError) {
  Pair p;
  // The peer is closed before the write, so the write fails and is reported as a stream error, not
  // a thrown exception.
  p.b.close();
  // SIGPIPE is the program's to ignore; a local socket pair reports EPIPE with MSG_NOSIGNAL.
  auto w = p.run(write_agent_frame(p.a, k_agent_failure, {}));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind, AgentIoErrc::stream);
  EXPECT_FALSE(w.error().message().empty());
}

}  // namespace
}  // namespace karvel::sshagent
