/*
 * Tests build_signing_policy, which turns a Config into an ordered list of DestinationPins, each a
 * host key blob, remote user and label. The single destination becomes the first pin, followed by
 * the destinations list. Building fails with a "failed to parse config" message when
 * agentauth_only is combined with a login or destination setting, when any allowed fingerprint has
 * the wrong form, when a label or user is empty, unprintable or over 1024 bytes, or when a host
 * pin line does not parse as an Ed25519 remote key. The failure helper reduces each result to "ok"
 * or its message so cases compare plain strings.
 */
#include "sshagent/signing_policy.hpp"

#include <gtest/gtest.h>

#include "support/ed25519_key.hpp"

namespace karvel::sshagent {
namespace {

// The blob and OpenSSH line of a fixed Ed25519 host key.
Bytes host_blob(std::uint8_t seed_byte) {
  return testing::TestKey(seed_byte).blob();
}
std::string host_line(std::uint8_t seed_byte, std::string_view comment = "") {
  return testing::TestKey(seed_byte).line() + std::string(comment);
}

// Builds a destination whose host pin is the test key's line with no comment.
DestinationConfig dest(std::uint8_t seed, std::string user, std::string label) {
  return {host_line(seed), std::move(user), std::move(label)};
}

std::string failure(const Config& c) {
  auto r = build_signing_policy(c);
  return r ? std::string("ok") : r.error().message();
}

TEST(SigningPolicy, PinsInConfigurationOrder) {
  Config c;
  // An empty configuration gives an empty pin list, not an error.
  EXPECT_TRUE(build_signing_policy(c)->empty());

  // The text after the key is ignored. The single destination becomes the first pin, ahead of the
  // list, and the same host may appear again for another user.
  c.destination = DestinationConfig{host_line(1, " root@prod comment"), "deploy", "prod"};
  c.destinations = {dest(2, "git", "forge"), dest(1, "root", "prod as root")};
  auto pins = build_signing_policy(c);
  ASSERT_TRUE(pins) << pins.error().message();
  const std::vector<DestinationPin> want{{host_blob(1), "deploy", "prod"},
                                         {host_blob(2), "git", "forge"},
                                         {host_blob(1), "root", "prod as root"}};
  EXPECT_EQ(*pins, want);

  // Clearing the single destination leaves the list entries, still in configuration order.
  c.destination.reset();
  pins = build_signing_policy(c);
  ASSERT_TRUE(pins);
  EXPECT_EQ(pins->size(), 2u);
  EXPECT_EQ(pins->front().label, "forge");
}

TEST(SigningPolicy, AgentauthOnlyStandsAlone) {
  const std::string refused =
      "failed to parse config: agentauth_only cannot share a login/destination socket";
  Config c;
  c.agentauth_only = true;
  // agentauth_only alone is accepted; adding ssh_auth_only, a destination or a destination list
  // gives the same refusal.
  EXPECT_EQ(failure(c), "ok");
  Config with_login = c;
  with_login.ssh_auth_only = true;
  EXPECT_EQ(failure(with_login), refused);
  Config with_dest = c;
  with_dest.destination = dest(1, "u", "l");
  EXPECT_EQ(failure(with_dest), refused);
  Config with_list = c;
  with_list.destinations = {dest(1, "u", "l")};
  EXPECT_EQ(failure(with_list), refused);
}

TEST(SigningPolicy, AllowedFingerprints) {
  const std::string good = ssh_fingerprint(host_blob(1));
  const std::string b64_31 = base::base64_encode(Bytes(31, 7));  // 44 chars with one '='
  const std::string b64_33 = base::base64_encode(Bytes(33, 7));  // 44 chars, no padding
  struct Case {
    std::string fp;
    bool ok;
  };
  // The accepted form is "SHA256:" followed by 43 unpadded base64 symbols of a 32-byte digest.
  // good.substr(0, 49) keeps the prefix and 42 symbols, so "B" replaces just the final symbol.
  const Case cases[] = {
      {good, true},
      {good + "=", false},
      {"sha256:" + good.substr(7), false},
      {good.substr(7), false},
      {"SHA256:" + b64_31.substr(0, b64_31.find('=')), false},
      {"SHA256:" + b64_33, false},
      {good.substr(0, 49) + "B", false},  // stray low bits in the last symbol
      {"SHA256:", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fp);
    Config cfg;
    // The valid fingerprint is listed first, so each refusal comes from the second entry: one bad
    // entry rejects the whole list.
    cfg.allowed_key_fingerprints = {good, c.fp};
    EXPECT_EQ(failure(cfg),
              c.ok ? "ok" : "failed to parse config: invalid allowed SSH fingerprint");
  }
  // Every destination entry re-checks the whole configuration.
  Config cfg;
  cfg.allowed_key_fingerprints = {"bad"};
  // The destination itself is valid, so this refusal comes from the fingerprint list.
  cfg.destinations = {dest(1, "u", "l")};
  EXPECT_EQ(failure(cfg), "failed to parse config: invalid allowed SSH fingerprint");
}

TEST(SigningPolicy, DestinationTexts) {
  const std::string unprintable =
      "failed to parse config: destination label/user must be nonempty printable text";
  const std::string too_long =
      "failed to parse config: destination label/user must be at most 1024 bytes";
  struct Case {
    const char* name;
    std::string user, label, want;
  };
  // 1024-byte and UTF-8 texts pass. 1025 bytes gives too_long, while an empty text, a tab, a C1
  // control or a line break gives unprintable.
  const Case cases[] = {
      {"plain", "deploy", "prod box", "ok"},
      {"UTF-8", "d\xc3\xa9ploy", "Produktion \xc3\xbc", "ok"},
      {"longest user and label", std::string(1024, 'u'), std::string(1024, 'l'), "ok"},
      {"empty label", "deploy", "", unprintable},
      {"empty user", "", "prod", unprintable},
      {"tab in the label", "deploy", "prod\tbox", unprintable},
      {"C1 control in the label", "deploy", "prod\xc2\x85", unprintable},
      {"line break in the user", "de\nploy", "prod", unprintable},
      // Session binding refuses texts over 1024 bytes, so such a pin could never be proved.
      {"label too long", "deploy", std::string(1025, 'l'), too_long},
      {"user too long", std::string(1025, 'u'), "prod", too_long},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.destination = dest(1, c.user, c.label);
    EXPECT_EQ(failure(cfg), c.want) << c.user << "/" << c.label.size();
    Config listed;
    // The tested entry follows a valid one, so later list entries are checked too, not only the
    // first.
    listed.destinations = {dest(2, "ok", "ok"), dest(1, c.user, c.label)};
    EXPECT_EQ(failure(listed), c.want) << "in destinations: " << c.user;
  }
}

TEST(SigningPolicy, HostPinMustBeAnEd25519KeyLine) {
  Config cfg;
  cfg.destination = DestinationConfig{"ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABAQ", "u", "l"};
  // The remote key parser's message is passed through behind a prefix naming the destination host
  // pin.
  EXPECT_EQ(
      failure(cfg),
      "failed to parse config: invalid destination host pin: remote key type \"ssh-rsa\" is not "
      "supported; karvel-ssh-agent's remote-signing MVP is Ed25519-only");
  cfg.destination = DestinationConfig{"", "u", "l"};
  EXPECT_EQ(
      failure(cfg),
      "failed to parse config: invalid destination host pin: remote key pubkey line is empty");
}

}  // namespace
}  // namespace karvel::sshagent
