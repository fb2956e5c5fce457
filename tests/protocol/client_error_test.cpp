// The display and debug forms of ClientError.

#include "protocol/client_error.hpp"

#include <gtest/gtest.h>

namespace karvel::protocol {
namespace {

TEST(ClientErrorTest, DisplayAndDebugForms) {
  struct Case {
    ClientError error;
    const char* display;
    const char* debug;
  };
  const Case cases[] = {
      {ClientError::io("early eof"), "I/O error: early eof", "Io(\"early eof\")"},
      {ClientError::serialize("x"), "serialization error: x", "Serialize(\"x\")"},
      {ClientError::deserialize("missing field `nonce`"),
       "deserialization error: missing field `nonce`", "Deserialize(\"missing field `nonce`\")"},
      {ClientError::connection_refused(), "connection refused or socket not found",
       "ConnectionRefused"},
      {ClientError::denied(), "request denied", "Denied"},
      {ClientError::timed_out(), "request timed out", "TimedOut"},
      {ClientError::rate_limited(), "rate limited", "RateLimited"},
      {ClientError::unauthorized("bad token"), "unauthorized: bad token",
       "Unauthorized(\"bad token\")"},
      {ClientError::protocol("UnknownRequest: gone"), "protocol error: UnknownRequest: gone",
       "Protocol(\"UnknownRequest: gone\")"},
      {ClientError::unexpected_eof(), "unexpected end of stream", "UnexpectedEof"},
      {ClientError::challenge_mismatch(), "challenge mismatch in response", "ChallengeMismatch"},
      {ClientError::protocol("say \"hi\""), "protocol error: say \"hi\"",
       "Protocol(\"say \\\"hi\\\"\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
  // Declared order.
  EXPECT_EQ(static_cast<int>(ClientError::Kind::Io), 0);
  EXPECT_EQ(static_cast<int>(ClientError::Kind::ChallengeMismatch), 10);
}

}  // namespace
}  // namespace karvel::protocol
