// Frames over a connected pair of Unix stream sockets.

#include "protocol/frame.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace karvel::protocol {
namespace {

using base::Bytes;

// Each test owns one io_context and a connected pair of Unix stream sockets. m_ours is the side
// under test, and m_peer plays the other end, mostly with blocking calls.
class FrameTest : public ::testing::Test {
 protected:
  // connect_pair joins the two ends of one stream, so bytes written on one side are read on the
  // other without a listener.
  FrameTest() { asio::local::connect_pair(m_ours, m_peer); }

  // Runs one coroutine to completion on the test's io_context.
  template <class T>
  T run(asio::awaitable<T> coro) {
    // The completion handler rethrows any exception from the coroutine into the test and stores
    // its value. run() returns once no work is left, and restart() lets the next call process new
    // work.
    std::optional<T> out;
    asio::co_spawn(m_io, std::move(coro), [&](std::exception_ptr e, T value) {
      if (e) std::rethrow_exception(e);
      out = std::move(value);
    });
    m_io.run();
    m_io.restart();
    return std::move(*out);
  }

  // This blocks until every byte is written, so it is used before the reader runs and only with
  // small inputs.
  void peer_sends(const Bytes& bytes) { asio::write(m_peer, asio::buffer(bytes)); }

  // What the peer can still read (after we close our side, so it ends).
  Bytes peer_receives_all() {
    // Closing our end makes the peer's reads end with eof once the buffered bytes are drained.
    // Without the close, the loop would wait for more data.
    m_ours.close();
    Bytes out;
    std::error_code ec;
    std::uint8_t chunk[65536];
    for (;;) {
      std::size_t n = m_peer.read_some(asio::buffer(chunk), ec);
      // Eof or any other error ends the loop, and the bytes read before it are kept.
      if (ec) break;
      out.insert(out.end(), chunk, chunk + n);
    }
    return out;
  }

  asio::io_context m_io;
  UnixSocket m_ours{m_io};
  UnixSocket m_peer{m_io};
};

// The largest payload is k_max_frame_len - 1 because the length prefix also counts the one type
// byte.
TEST_F(FrameTest, RoundTripsEmptySmallAndLargestPayloads) {
  const std::vector<Frame> frames = {
      {k_msg_local_inbox_request, {}},
      {k_msg_approval_request, {0x81, 0xa1, 'a', 0x01}},
      {k_msg_signed_decision, Bytes(k_max_frame_len - 1, 0x5a)},
  };
  std::vector<Frame> received;
  auto writer = [&]() -> asio::awaitable<bool> {
    for (const auto& f : frames) {
      auto r = co_await write_frame(m_ours, f.type, f.payload);
      if (!r) co_return false;
    }
    co_return true;
  };
  auto reader = [&]() -> asio::awaitable<bool> {
    for (std::size_t i = 0; i < frames.size(); ++i) {
      auto r = co_await read_frame(m_peer);
      if (!r) co_return false;
      received.push_back(std::move(*r));
    }
    co_return true;
  };
  bool wrote = false;
  // The writer runs as a separate coroutine on the same io_context because the large frame can
  // exceed what the socket buffers hold. run(reader()) drives both until the reader has taken all
  // three frames.
  asio::co_spawn(m_io, writer(), [&](std::exception_ptr, bool ok) { wrote = ok; });
  EXPECT_TRUE(run(reader()));
  EXPECT_TRUE(wrote);
  EXPECT_EQ(received, frames);
}

TEST_F(FrameTest, WritesLengthTypeAndPayloadBigEndian) {
  const Bytes payload(300, 0x11);
  ASSERT_TRUE(run(write_frame(m_ours, k_msg_ping, payload)));
  // The length 00 00 01 2d is 301, the 300 payload bytes plus the type byte 20. The prefix is
  // big-endian and the payload follows the type.
  Bytes expected = {0x00, 0x00, 0x01, 0x2d, 0x20};
  expected.resize(5 + payload.size(), 0x11);
  EXPECT_EQ(peer_receives_all(), expected);
}

TEST_F(FrameTest, RefusesAnOversizedOutgoingFrameWithoutWriting) {
  // A payload of k_max_frame_len gives a frame length of 1048577 (payload plus type), one past the
  // limit. The message reports that length and nothing reaches the peer.
  const Bytes payload(k_max_frame_len, 0);
  auto r = run(write_frame(m_ours, k_msg_approval_request, payload));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "protocol error: outgoing message too large: 1048577 bytes");
  EXPECT_TRUE(peer_receives_all().empty());
}

TEST_F(FrameTest, RefusesBadLengthsWithoutReadingFurther) {
  struct Case {
    const char* name;
    Bytes prefix;
    std::string text;
  };
  const Case cases[] = {
      {"zero", {0, 0, 0, 0}, "protocol error: frame length is zero"},
      {"one above the limit",
       {0x00, 0x10, 0x00, 0x01},
       "protocol error: incoming message too large: 1048577 bytes"},
      {"largest prefix",
       {0xff, 0xff, 0xff, 0xff},
       "protocol error: incoming message too large: 4294967295 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh socket pair so leftover bytes cannot reach the next case.
    UnixSocket ours(m_io), peer(m_io);
    asio::local::connect_pair(ours, peer);
    Bytes sent = c.prefix;
    // These three bytes after the prefix let the check below prove that read_frame consumed only
    // the four length bytes.
    sent.insert(sent.end(), {0x04, 0xaa, 0xbb});
    asio::write(peer, asio::buffer(sent));
    // 0x00100001 is 1048577, one above the limit. ff ff ff ff is the largest 32-bit length and
    // must be reported as unsigned.
    auto r = run(read_frame(ours));
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind(), ClientError::Kind::Protocol);
    EXPECT_EQ(r.error().message(), c.text);
    // The bytes after the length are still there.
    std::uint8_t rest[3];
    EXPECT_EQ(asio::read(ours, asio::buffer(rest)), 3u) << c.text;
    EXPECT_EQ(Bytes(rest, rest + 3), (Bytes{0x04, 0xaa, 0xbb})) << c.text;
  }
}

TEST_F(FrameTest, StreamEndingInsideOrBeforeAFrameIsEarlyEof) {
  // Length 4 covers the type 02 and three payload bytes.
  const Bytes frame = {0x00, 0x00, 0x00, 0x04, 0x02, 0x90, 0x91, 0x92};
  struct Case {
    const char* name;
    std::size_t cut;  // the bytes sent before the end
  };
  const Case cases[] = {{"nothing", 0},
                        {"inside the length", 2},
                        {"after the length", 4},
                        {"after the type", 5},
                        {"inside the payload", 7}};
  // Every cut, even an empty stream, is reported as an I/O early eof and not as a clean end.
  for (const auto& [name, cut] : cases) {
    SCOPED_TRACE(name);
    UnixSocket ours(m_io), peer(m_io);
    asio::local::connect_pair(ours, peer);
    asio::write(peer, asio::buffer(frame.data(), cut));
    peer.close();
    auto r = run(read_frame(ours));
    ASSERT_FALSE(r) << cut;
    EXPECT_EQ(r.error().kind(), ClientError::Kind::Io) << cut;
    EXPECT_EQ(r.error().message(), "I/O error: early eof") << cut;
  }
}

TEST_F(FrameTest, AssemblesALengthSplitAcrossReads) {
  auto peer_writes = [&]() -> asio::awaitable<void> {
    const Bytes first = {0x00};
    // Joined to the first byte, these give length 3: type 21 plus two payload bytes.
    const Bytes rest = {0x00, 0x00, 0x03, 0x21, 0x81, 0x07};
    co_await asio::async_write(m_peer, asio::buffer(first), asio::use_awaitable);
    // The 20 ms pause makes the reader see only one length byte first, so it must keep reading
    // until all four have arrived.
    asio::steady_timer timer(m_io, std::chrono::milliseconds(20));
    co_await timer.async_wait(asio::use_awaitable);
    co_await asio::async_write(m_peer, asio::buffer(rest), asio::use_awaitable);
  };
  asio::co_spawn(m_io, peer_writes(), asio::detached);
  auto r = run(read_frame(m_ours));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->type, k_msg_pong);
  EXPECT_EQ(r->payload, (Bytes{0x81, 0x07}));
}

TEST_F(FrameTest, FrameReaderSplitsFramesThatArriveTogetherAndJoinsLargeOnes) {
  const Bytes ack = {0x00, 0x00, 0x00, 0x02, k_msg_ack, 0x80};
  const Bytes pong = {0x00, 0x00, 0x00, 0x03, k_msg_pong, 0x81, 0x07};
  // 0x2711 is 10001, the 10000 payload bytes plus the type byte.
  Bytes large = {0x00, 0x00, 0x27, 0x11, k_msg_approval_response};  // 10000 payload bytes
  for (int i = 0; i < 10000; ++i) large.push_back(static_cast<std::uint8_t>(i));
  auto peer_writes = [&]() -> asio::awaitable<void> {
    Bytes together = ack;
    together.insert(together.end(), pong.begin(), pong.end());
    // One write carries ack, pong and the first 3000 bytes of the large frame. The reader must
    // return the first two frames and hold the partial third for later calls.
    together.insert(together.end(), large.begin(), large.begin() + 3000);
    co_await asio::async_write(m_peer, asio::buffer(together), asio::use_awaitable);
    asio::steady_timer timer(m_io, std::chrono::milliseconds(20));
    co_await timer.async_wait(asio::use_awaitable);
    co_await asio::async_write(m_peer, asio::buffer(large.data() + 3000, large.size() - 3000),
                               asio::use_awaitable);
    // Closing after the last byte makes the call after the third frame end with early eof.
    m_peer.close();
  };
  asio::co_spawn(m_io, peer_writes(), asio::detached);
  FrameReader reader(m_ours);
  const Frame expected[] = {{k_msg_ack, {0x80}},
                            {k_msg_pong, {0x81, 0x07}},
                            {k_msg_approval_response, Bytes(large.begin() + 5, large.end())}};
  for (const auto& want : expected) {
    auto r = run(reader.next());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, want);
  }
  auto end = run(reader.next());
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().message(), "I/O error: early eof");
}

TEST_F(FrameTest, FrameReaderRefusesBadLengths) {
  // The same length limit applies here: 0x00100001 is refused before any payload is awaited.
  peer_sends({0x00, 0x10, 0x00, 0x01, 0x02});
  FrameReader reader(m_ours);
  auto r = run(reader.next());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "protocol error: incoming message too large: 1048577 bytes");
}

}  // namespace
}  // namespace karvel::protocol
