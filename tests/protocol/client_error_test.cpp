// The display and debug forms of ClientError.

#include "protocol/client_error.hpp"

#include <gtest/gtest.h>

namespace karvel::protocol {
namespace {

// message() gives the display form and debug() gives a form naming the kind. Any text argument in
// the debug form is quoted, with inner quotes backslash-escaped, as the last row checks.
TEST(ClientErrorTest, DisplayAndDebugForms) {
  struct Case {
    const char* name;
    ClientError error;
    const char* display;
    const char* debug;
  };
  const Case cases[] = {
      {"io", ClientError::io("early eof"), "I/O error: early eof", "Io(\"early eof\")"},
      {"serialize", ClientError::serialize("x"), "serialization error: x", "Serialize(\"x\")"},
      {"deserialize", ClientError::deserialize("missing field `nonce`"),
       "deserialization error: missing field `nonce`", "Deserialize(\"missing field `nonce`\")"},
      {"connection refused", ClientError::connection_refused(),
       "connection refused or socket not found", "ConnectionRefused"},
      {"denied", ClientError::denied(), "request denied", "Denied"},
      {"timed out", ClientError::timed_out(), "request timed out", "TimedOut"},
      {"rate limited", ClientError::rate_limited(), "rate limited", "RateLimited"},
      {"unauthorized", ClientError::unauthorized("bad token"), "unauthorized: bad token",
       "Unauthorized(\"bad token\")"},
      {"protocol", ClientError::protocol("UnknownRequest: gone"),
       "protocol error: UnknownRequest: gone", "Protocol(\"UnknownRequest: gone\")"},
      {"unexpected eof", ClientError::unexpected_eof(), "unexpected end of stream",
       "UnexpectedEof"},
      {"challenge mismatch", ClientError::challenge_mismatch(), "challenge mismatch in response",
       "ChallengeMismatch"},
      {"protocol text with quotes", ClientError::protocol("say \"hi\""),
       "protocol error: say \"hi\"", "Protocol(\"say \\\"hi\\\"\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.message(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
  // Declared order.
  EXPECT_EQ(static_cast<int>(ClientError::Kind::Io), 0);
  // Io and ChallengeMismatch are the first and last of the eleven kinds built above, so their
  // numbers pin the ends of the declared order.
  EXPECT_EQ(static_cast<int>(ClientError::Kind::ChallengeMismatch), 10);
}

}  // namespace
}  // namespace karvel::protocol
