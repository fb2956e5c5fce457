// Reading what git asked to sign: commits, tags and everything else, the committer and tagger
// times, and the intent and approval text made from them.

#include "apps/karvel-git-gpg/git_payload.hpp"

#include <gtest/gtest.h>

#include "base/base64.hpp"

namespace karvel::git_gpg {
namespace {

// Tests inspect_git_payload, which sorts the bytes git hands over into a payload::Commit,
// payload::Tag or payload::Opaque. It also tests the two functions built on that result:
// signing_intent_for_payload, which builds a protocol::SignatureIntent, and
// approval_text_for_payload, which builds a title and body. inspect wraps a string's bytes.
// commit_of fails the test when the result is not a commit but returns an empty Commit, so later
// checks still run. k_commit, a two-parent commit, is reused by the intent and approval tests.
GitPayload inspect(std::string_view text) {
  return inspect_git_payload(base::as_bytes(text));
}

payload::Commit commit_of(std::string_view text) {
  const GitPayload p = inspect(text);
  EXPECT_TRUE(std::holds_alternative<payload::Commit>(p)) << text;
  return std::holds_alternative<payload::Commit>(p) ? std::get<payload::Commit>(p)
                                                    : payload::Commit{};
}

constexpr std::string_view k_commit =
    "tree T\n"
    "parent P1\n"
    "parent P2\n"
    "author A U Thor <a@example.org> 41 +0100\n"
    "committer C O Mitter <c@example.org> 42 +0100\n"
    "\n"
    "Subject line\n"
    "\n"
    "Body one\n"
    "Body two\n";

// Tree and every parent line are kept in order. The time comes from the committer line, 42, not
// the author's 41. The summary is the first message line. The body is the rest, without the
// separating blank line or the final line feed.
TEST(InspectGitPayload, ACommit) {
  const payload::Commit c = commit_of(k_commit);
  EXPECT_EQ(c.tree, "T");
  EXPECT_EQ(c.parents, (std::vector<std::string>{"P1", "P2"}));
  EXPECT_EQ(c.committer_time, 42u);
  EXPECT_EQ(c.summary, "Subject line");
  EXPECT_EQ(c.body, "Body one\nBody two");
}

// A payload starting with object is read as a tag, and unlike a commit body its message keeps the
// trailing line feed. Without tag and tagger lines the name is empty and the time absent, yet the
// approval body still prints "Tag: " with nothing after it.
TEST(InspectGitPayload, ATag) {
  const GitPayload p = inspect(
      "object O\ntype commit\ntag rel\ntagger T Agger <t@example.org> 42 +0000\n\nRelease\n");
  ASSERT_TRUE(std::holds_alternative<payload::Tag>(p));
  EXPECT_EQ(std::get<payload::Tag>(p),
            (payload::Tag{.object = "O", .tag = "rel", .message = "Release\n", .tagger_time = 42}));

  const GitPayload bare = inspect("object O\ntype commit\n\nno tag or tagger line\n");
  ASSERT_TRUE(std::holds_alternative<payload::Tag>(bare));
  EXPECT_EQ(std::get<payload::Tag>(bare).tag, "");
  EXPECT_EQ(std::get<payload::Tag>(bare).tagger_time, std::nullopt);
  EXPECT_EQ(approval_text_for_payload(bare, "K").body, "Key: K\nTag: ");
}

// In these cases the first line must begin with the lowercase word tree followed by a space. A
// case change, leading white space, leading blank lines, tree on a later line, or empty input all
// fall to Opaque. A valid header does not save text that is not valid UTF-8.
TEST(InspectGitPayload, OpaqueData) {
  const std::string_view cases[] = {
      "",
      "tree",                  // the bare word, no space
      "Tree T\n\nmsg\n",       // capital letter
      " tree T\n\nmsg\n",      // leading space
      "\ntree T\n\nmsg\n",     // empty first line
      "\n\ntree T\n",          // empty header
      "author A\ntree T\n\n",  // tree not first
      "-----BEGIN PGP SIGNED MESSAGE-----\n",
  };
  for (std::string_view text : cases)
    EXPECT_TRUE(std::holds_alternative<payload::Opaque>(inspect(text))) << text;
  const std::string not_utf8 = "tree T\n\nbad \xff byte\n";
  EXPECT_TRUE(std::holds_alternative<payload::Opaque>(inspect(not_utf8)));
}

// The summary is the first line, untrimmed. The body starts after one blank line if there is one,
// otherwise right after the summary, and it loses one trailing line feed. Only \n separates lines,
// so with CRLF the \r stays on both parts, and the "\r" line is not blank: the body is
// "\r\nbody\r".
TEST(InspectGitPayload, CommitMessageVariants) {
  struct Case {
    std::string_view message;  // after the header and its blank line
    std::string_view summary;
    std::string_view body;
  };
  const Case cases[] = {
      {"one line", "one line", ""},
      {"one line\n", "one line", ""},
      {"subject\nbody directly\n", "subject", "body directly"},
      {"subject\n\n\nbody\n", "subject", "\nbody"},
      {"  spaced subject  \n\n body \n", "  spaced subject  ", " body "},
      {"subject\r\n\r\nbody\r\n", "subject\r", "\r\nbody\r"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    const payload::Commit commit = commit_of("tree T\n\n" + std::string(c.message));
    EXPECT_EQ(commit.summary, c.summary) << c.message;
    EXPECT_EQ(commit.body, c.body) << c.message;
  }
}

TEST(InspectGitPayload, HeaderEdges) {
  // No blank line after the header: everything is header.
  const payload::Commit no_message = commit_of("tree T\nparent P\nsubject\n");
  EXPECT_EQ(no_message.summary, "");
  EXPECT_EQ(no_message.body, "");
  EXPECT_EQ(no_message.parents, std::vector<std::string>{"P"});

  // CRLF lines never give two line feeds in a row, but the header lines are still read.
  const payload::Commit crlf =
      commit_of("tree T\r\nparent P\r\ncommitter C <c@e> 7 +0000\r\n\r\nsubject\r\n");
  EXPECT_EQ(crlf.tree, "T");
  EXPECT_EQ(crlf.parents, std::vector<std::string>{"P"});
  // \r counts as white space when the committer line is split into fields, so 7 is still found.
  EXPECT_EQ(crlf.committer_time, 7u);
  EXPECT_EQ(crlf.summary, "");

  // Values are trimmed; later tree lines replace earlier ones; other lines are ignored.
  const payload::Commit values =
      commit_of("tree  T1 \ntree T2\nparent \t P \nencoding latin1\n gpgsig x\n\nS\n");
  EXPECT_EQ(values.tree, "T2");
  EXPECT_EQ(values.parents, std::vector<std::string>{"P"});
}

// The time is the second-to-last white-space field and must fit a u32. A leading plus is allowed.
// A minus, non-digits, a lone plus or anything above 4294967295 gives nullopt. Without an offset,
// the second-to-last field is the address. The last committer line decides even when it fails to
// parse.
TEST(InspectGitPayload, CommitterTimes) {
  const std::pair<std::string_view, std::optional<std::uint32_t>> cases[] = {
      {"committer C <c@e> 42 +0100", 42},
      {"committer C <c@e> +42 +0100", 42},
      {"committer C <c@e> 4294967295 +0000", 4294967295u},
      {"committer C <c@e> 4294967296 +0000", std::nullopt},
      {"committer C <c@e> -42 +0000", std::nullopt},
      {"committer C <c@e> 4x2 +0000", std::nullopt},
      {"committer C <c@e> + +0000", std::nullopt},
      {"committer C <c@e> 42", std::nullopt},  // no offset: the address is second to last
      {"committer 42", std::nullopt},
      {"committer C\u3000<c@e>\u300042\u3000+0000", 42},  // Unicode white space splits
      {"committer C <c@e> 42 +0000\ncommitter D <d@e> never +0000", std::nullopt},  // last wins
  };
  for (const auto& [line, want] : cases) {
    const payload::Commit c = commit_of("tree T\n" + std::string(line) + "\n\nS\n");
    EXPECT_EQ(c.committer_time, want) << line;
  }
}

// The commit intent carries the fingerprint, repo path, summary, body and parents, plus the raw
// payload in base64 as the hash preimage. Here branch is unset and changed_files is empty. The tag
// intent maps the tag name, the message with its line feed, and the object as the target commit.
TEST(SigningIntent, CommitTagAndOpaque) {
  const std::string fpr = "A0A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3";
  const auto commit_data = base::as_bytes(k_commit);
  const auto commit_intent =
      signing_intent_for_payload(inspect(k_commit), fpr, "/src/repo", commit_data);
  ASSERT_TRUE(std::holds_alternative<protocol::intent::GitCommit>(commit_intent));
  const auto& gc = std::get<protocol::intent::GitCommit>(commit_intent);
  EXPECT_EQ(gc.key_fingerprint, fpr);
  EXPECT_EQ(gc.repo_path, "/src/repo");
  EXPECT_EQ(gc.branch, std::nullopt);
  EXPECT_EQ(gc.commit_summary, "Subject line");
  EXPECT_EQ(gc.commit_body, "Body one\nBody two");
  EXPECT_EQ(base::base64_decode(gc.commit_hash_preimage_b64),
            base::Bytes(commit_data.begin(), commit_data.end()));
  EXPECT_EQ(gc.parents, (std::vector<std::string>{"P1", "P2"}));
  EXPECT_TRUE(gc.changed_files.empty());

  const std::string_view tag = "object O\ntype commit\ntag v1\n\nmsg\n";
  const auto tag_intent = signing_intent_for_payload(inspect(tag), fpr, "", base::as_bytes(tag));
  EXPECT_EQ(tag_intent, protocol::SignatureIntent(protocol::intent::GitTag{
                            .key_fingerprint = fpr,
                            .repo_path = "",
                            .tag_name = "v1",
                            .tag_message = "msg\n",
                            .target_commit = "O",
                        }));

  // Opaque data without a label: the intent and the approval show the same body.
  const auto opaque_intent = signing_intent_for_payload(payload::Opaque{}, fpr, "/r", {});
  const ApprovalText opaque_text = approval_text_for_payload(payload::Opaque{}, fpr);
  EXPECT_EQ(opaque_intent, protocol::SignatureIntent(protocol::intent::Generic{
                               .title = "Sign OpenPGP data",
                               .body = "Key: " + fpr + "\nPurpose: OpenPGP detached signature"}));
  EXPECT_EQ(opaque_text.title, "Sign OpenPGP data");
  EXPECT_EQ(opaque_text.body, std::get<protocol::intent::Generic>(opaque_intent).body);
  // With a label, the approval shows it, the intent still the fingerprint.
  EXPECT_EQ(approval_text_for_payload(payload::Opaque{}, "laptop key").body,
            "Key: laptop key\nPurpose: OpenPGP detached signature");
}

// The key text passed in appears verbatim after "Key: ", even when it is empty, as in the tag
// case.
TEST(ApprovalText, CommitAndTag) {
  const ApprovalText commit = approval_text_for_payload(inspect(k_commit), "my key");
  EXPECT_EQ(commit.title, "Sign git commit");
  EXPECT_EQ(commit.body, "Key: my key\nCommit: Subject line");
  const ApprovalText tag = approval_text_for_payload(inspect("object O\ntag v2\n\nm\n"), "");
  EXPECT_EQ(tag.title, "Sign git tag");
  EXPECT_EQ(tag.body, "Key: \nTag: v2");
}

}  // namespace
}  // namespace karvel::git_gpg
