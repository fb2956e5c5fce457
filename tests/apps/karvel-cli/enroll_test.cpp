// The QR drawing of an invite URI (a golden file; the process test decodes a live one with
// zbarimg) and the deadline text of the local decision screen.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "apps/karvel-cli/commands.hpp"

namespace karvel::cli {
namespace {

std::string golden_path(const std::string& name) {
  return std::string(KARVEL_SOURCE_DIR) + "/tests/apps/karvel-cli/golden/" + name;
}

TEST(CliQr, InviteDrawing) {
  const std::string invite =
      "karvel://invite?r=https%3A%2F%2Fkarvel.example%3A8443&s="
      "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  auto qr = qr_render(invite);
  ASSERT_TRUE(qr) << qr.error();
  if (std::getenv("KARVEL_UPDATE_GOLDEN")) std::ofstream(golden_path("qr-invite.txt")) << *qr;
  std::ifstream in(golden_path("qr-invite.txt"));
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(*qr, want.str());
  // Quiet zone: the first line is blank, no line break after the last line.
  EXPECT_EQ(qr->substr(0, qr->find('\n')).find_first_not_of(' '), std::string::npos);
  EXPECT_NE(qr->back(), '\n');

  auto too_long = qr_render(std::string(4000, 'x'));
  ASSERT_FALSE(too_long);
  EXPECT_FALSE(too_long.error().empty());
}

TEST(CliLocalDecision, ExpiryText) {
  EXPECT_EQ(format_expiry_utc({1797156300, 0}), "2026-12-13 10:05:00 UTC");
  EXPECT_EQ(format_expiry_utc({1797156300, 250000000}), "2026-12-13 10:05:00.250 UTC");
  EXPECT_EQ(format_expiry_utc({1797156300, 1000}), "2026-12-13 10:05:00.000001 UTC");
  EXPECT_EQ(format_expiry_utc({253402300799, 1}), "9999-12-31 23:59:59.000000001 UTC");
}

}  // namespace
}  // namespace karvel::cli
