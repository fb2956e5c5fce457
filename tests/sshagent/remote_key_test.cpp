/*
 * Tests parse_remote_key_line and parse_remote_keys. These turn an OpenSSH-style "type base64
 * comment" line, plus an optional configured label, into a remote key: its wire blob, fingerprint,
 * decoded Ed25519 public key and display label. Inputs come from deterministic test keys: key_blob
 * wraps a key in SSH wire strings, and line adds the type field and base64 text in front. The
 * first test fixes the label rule, the second pins the exact refusal text for each failure, and
 * the third shows that list parsing reports the first failing entry.
 */
#include "sshagent/remote_key.hpp"

#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "crypto/ed25519.hpp"
#include "sshagent/config.hpp"
#include "support/ed25519_key.hpp"

namespace karvel::sshagent {
namespace {

using testing::Wire;

// Takes the first buffer by value, so the caller's copy is untouched, then appends b; used to put
// a stray byte after an otherwise valid blob.
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

crypto::Ed25519PublicKey public_key(std::uint8_t seed_byte) {
  return testing::TestKey(seed_byte).public_key;
}

// Encodes two SSH wire strings, the key type and then the raw key bytes; passing another type
// embeds a type that disagrees with the line's own type field.
Bytes key_blob(ByteView key, std::string_view type = "ssh-ed25519") {
  return Wire{}.str(type).str(key).out;
}

// The type field is always "ssh-ed25519" whatever the blob holds, so rest carries only the
// comment, including its leading separator.
std::string line(const Bytes& blob, std::string_view rest = "") {
  return "ssh-ed25519 " + base::base64_encode(blob) + std::string(rest);
}

TEST(RemoteKeyLine, LabelComesFromConfigThenCommentThenFingerprint) {
  const auto pk = public_key(1);
  const Bytes blob = key_blob(pk);
  const std::string fp = ssh_fingerprint(blob);
  struct Case {
    std::string pubkey;
    std::optional<std::string> label;
    std::string want_label;
  };
  // A nonempty configured label wins even when it is a lone space. An empty label falls through to
  // the comment, whose white-space runs collapse to single spaces with the ends trimmed. With no
  // comment, the label is the fingerprint, even for a line padded with spaces and a newline.
  const Case cases[] = {
      {line(blob, " phone  key\tone "), std::nullopt, "phone key one"},
      {line(blob, " comment"), "Work phone", "Work phone"},
      {line(blob, " comment"), " ", " "},
      {line(blob, " comment"), "", "comment"},
      {line(blob), std::nullopt, fp},
      {"  " + line(blob) + "\n", "", fp},
      // Unicode white space separates words as well (U+3000, U+00A0).
      {"ssh-ed25519\xe3\x80\x80" + base::base64_encode(blob) +
           "\xc2\xa0"
           "my\xe3\x80\x80key",
       std::nullopt, "my key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pubkey);
    // Whatever the label source, each case must yield the same blob, fingerprint and decoded key.
    auto k = parse_remote_key_line({c.pubkey, c.label});
    ASSERT_TRUE(k) << k.error().message();
    EXPECT_EQ(k->label, c.want_label);
    EXPECT_EQ(k->key_blob, blob);
    EXPECT_EQ(k->fingerprint, fp);
    EXPECT_EQ(k->public_key, pk);
  }
}

TEST(RemoteKeyLine, RefusalsCarryTheirTexts) {
  const auto pk = public_key(2);
  const Bytes blob = key_blob(pk);
  Bytes not_a_point(32, 0);
  // The y == 2 term forces the body to run once before any set byte is tested. The loop then stops
  // at the first first-byte value from 2 upward, with the rest zero, that is_ed25519_point
  // rejects: 32 bytes of the right length that are still no key.
  for (std::uint8_t y = 2; crypto::is_ed25519_point(not_a_point) || y == 2; ++y) not_a_point[0] = y;
  const std::string malformed =
      "remote key pubkey blob is malformed (truncated or bad length prefix)";
  struct Case {
    std::string pubkey;
    std::string text;
  };
  // One case per stage: empty or white-space-only lines; a missing second field, quoted with
  // escapes; a type that is not exactly lowercase "ssh-ed25519"; base64 errors passed through
  // verbatim; an embedded type that disagrees, with an invalid byte replaced in the message; and
  // trailing, short, off-curve or keyless blobs sharing one malformed text.
  const Case cases[] = {
      {"", "remote key pubkey line is empty"},
      {" \t\n", "remote key pubkey line is empty"},
      {"ssh-ed25519", "remote key pubkey line is missing the base64 field: \"ssh-ed25519\""},
      {" ssh-ed25519\t", "remote key pubkey line is missing the base64 field: \" ssh-ed25519\\t\""},
      {"ssh-rsa AAAAB3NzaC1yc2E",
       "remote key type \"ssh-rsa\" is not supported; karvel-ssh-agent's remote-signing MVP is "
       "Ed25519-only"},
      {"SSH-ED25519 " + base::base64_encode(blob),
       "remote key type \"SSH-ED25519\" is not supported; karvel-ssh-agent's remote-signing MVP is "
       "Ed25519-only"},
      {"ssh-ed25519 AAAA*AAA",
       "remote key pubkey base64 did not decode: Invalid symbol 42, offset 4."},
      {"ssh-ed25519 AAAAC", "remote key pubkey base64 did not decode: Invalid input length"},
      {"ssh-ed25519 AAA", "remote key pubkey base64 did not decode: Invalid padding"},
      {"ssh-ed25519 AB==",
       "remote key pubkey base64 did not decode: Invalid last symbol 66, offset 1."},
      {line(key_blob(pk, "ssh-rsa")),
       "remote key type field \"ssh-ed25519\" does not match the blob's own embedded type "
       "\"ssh-rsa\""},
      {line(key_blob(pk, "ssh-\xff")),
       "remote key type field \"ssh-ed25519\" does not match the blob's own embedded type "
       "\"ssh-\xef\xbf\xbd\""},
      {line(cat(blob, {0})), malformed},
      {line(key_blob(ByteView(pk).first(31))), malformed},
      {line(key_blob(not_a_point)), malformed},
      {line(Bytes(blob.begin(), blob.end() - 1)), malformed},
      {line({0, 0, 0}), malformed},
      {line(Wire{}.str("ssh-ed25519").out), malformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pubkey);
    auto k = parse_remote_key_line({c.pubkey, std::nullopt});
    ASSERT_FALSE(k);
    EXPECT_EQ(k.error().message(), c.text);
  }
}

TEST(RemoteKeyLine, ListStopsAtTheFirstBadEntry) {
  const std::string good = line(key_blob(public_key(3)), " one");
  auto both = parse_remote_keys({{good, std::nullopt}, {line(key_blob(public_key(4))), "two"}});
  ASSERT_TRUE(both);
  ASSERT_EQ(both->size(), 2u);
  EXPECT_EQ((*both)[0].label, "one");
  EXPECT_EQ((*both)[1].label, "two");

  // The second entry would fail as Unsupported and the third as empty; getting Unsupported shows
  // parsing stops at the first failure rather than a later one.
  auto bad =
      parse_remote_keys({{good, std::nullopt}, {"ssh-dss AAAA", std::nullopt}, {"", std::nullopt}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, RemoteKeyError::Kind::Unsupported);
}

}  // namespace
}  // namespace karvel::sshagent
