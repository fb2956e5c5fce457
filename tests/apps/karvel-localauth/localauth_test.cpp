/*
 * Checks the PAM conversation callback's refusals and its answer memory, and that localauth_main
 * rejects bad arguments with status 1. Memory for the answers must be freeable with free(), as the
 * PAM library frees it.
 */
#include "apps/karvel-localauth/localauth.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace karvel::localauth {
namespace {

using namespace std::string_view_literals;

// A non-null sentinel that is never dereferenced. It shows whether a refused call wrote through
// the reply pointer.
pam_response* const k_untouched = reinterpret_cast<pam_response*>(0x1);

TEST(PamConversation, RefusesNoMessagesAndNowhereToAnswer) {
  const pam_message message{PAM_PROMPT_ECHO_OFF, "Password: "};
  const pam_message* messages[] = {&message};
  // Zero and negative message counts must be refused.
  for (const int count : {0, -1, -32768}) {
    pam_response* replies = k_untouched;
    EXPECT_EQ(pam_conversation(count, messages, &replies, nullptr), PAM_CONV_ERR) << count;
    EXPECT_EQ(replies, k_untouched) << count;
  }
  // A null place for the replies is refused even with a valid message.
  EXPECT_EQ(pam_conversation(1, messages, nullptr, nullptr), PAM_CONV_ERR);
}

TEST(PamConversation, AnswersEveryStyleWithNoTextInMemoryPamFrees) {
  const pam_message styles[] = {{PAM_PROMPT_ECHO_OFF, "Password: "},
                                {PAM_PROMPT_ECHO_ON, "Login: "},
                                {PAM_ERROR_MSG, "error"},
                                {PAM_TEXT_INFO, "touch the key"}};
  const pam_message* messages[] = {&styles[0], &styles[1], &styles[2], &styles[3]};
  pam_response* replies = nullptr;
  ASSERT_EQ(pam_conversation(4, messages, &replies, nullptr), PAM_SUCCESS);
  ASSERT_NE(replies, nullptr);
  // Every style, prompts and informational messages alike, gets an empty answer with return code
  // 0.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(replies[i].resp, nullptr) << i;
    EXPECT_EQ(replies[i].resp_retcode, 0) << i;
  }
  // What the PAM library does with an answer: free() each text, then the array. The
  // sanitizer build reports a mismatch if the array came from anything but malloc/calloc.
  for (int i = 0; i < 4; ++i) std::free(replies[i].resp);
  std::free(replies);
}

// Only the argument rules that end before PAM is started; the rest runs in the black-box test.
TEST(LocalauthMain, ArgumentFailuresEndWithStatusOneBeforePam) {
  struct Case {
    const char* name;
    std::vector<std::string_view> args;
    std::string err;
  };
  // Only fewer than two arguments print the usage line. Three arguments, embedded NUL characters
  // and invalid UTF-8 fail with no output at all.
  const Case cases[] = {
      {"no arguments", {}, "usage: karvel-localauth <service> <user>\n"},
      {"service only", {"login"}, "usage: karvel-localauth <service> <user>\n"},
      {"NUL in the service", {"log\0in"sv, "root"}, ""},
      {"NUL in the user", {"login", "ro\0ot"sv}, ""},
      {"three arguments", {"login", "\0"sv, "extra"}, ""},
      {"service not UTF-8", {"log\xffin", "root"}, ""},
      {"user cut short in UTF-8", {"login", "r\xc3"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream err;
    // The argument count is streamed to label a failing case.
    EXPECT_EQ(localauth_main(c.args, err), 1) << c.args.size();
    EXPECT_EQ(err.str(), c.err) << c.args.size();
  }
}

}  // namespace
}  // namespace karvel::localauth
