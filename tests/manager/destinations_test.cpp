// Phone destinations folded into a configuration and unwound again.

#include "manager/destinations.hpp"

#include <gtest/gtest.h>

#include "sshagent/remote_key.hpp"
#include "support/ed25519_key.hpp"

namespace karvel::manager {
namespace {

using testing::TestKey;

// Tests that config_with_destination folds a phone destination into the ssh_agent and agent tables
// of a UnifiedConfig, and that config_without_destination takes it out again along with any phone
// key it leaves with no grant. The helpers build a base config with its socket paths set, a
// destination from a label, user, port and key, and `with`, which adds a destination and turns any
// error into a test failure. Each test starts from base_config, so the only state the tests share
// is the three fixed test keys.
const TestKey k_phone(0x11);
const TestKey k_other_phone(0x12);
const TestKey k_host(0x21);

// Uses the same remote-key parser as the code under test, so the expected fingerprints match the
// ones it stores. On a parse failure it records a test failure and returns an empty string.
std::string fingerprint_of(const TestKey& key) {
  auto parsed = sshagent::parse_remote_keys({{key.line(), {}}});
  EXPECT_TRUE(parsed);
  return parsed ? parsed->front().fingerprint : "";
}

UnifiedConfig base_config() {
  UnifiedConfig c;
  c.agent.socket_path = "/run/a.sock";
  c.agent.management_socket = "/run/m.sock";
  c.agent.native_agent = "/run/n.sock";
  c.ssh_agent.socket_path = "/run/s.sock";
  return c;
}

// The host and key lines are padded with spaces and a newline. The expectations compare against
// the bare k_host.line() and key.line("phone"), so the stored lines must come out trimmed.
PhoneDestination destination(std::string label, std::string user = "deploy",
                             std::uint16_t port = 2222, const TestKey& key = k_phone) {
  return {std::move(label),
          "10.0.0.5",
          port,
          std::move(user),
          "  " + k_host.line() + "\n",
          " " + key.line("phone") + " ",
          "my phone"};
}

// When the add fails it returns the input config unchanged. The error text is reported, and the
// later expectations still run against a usable config.
UnifiedConfig with(const UnifiedConfig& c, const PhoneDestination& d) {
  auto r = config_with_destination(c, d);
  EXPECT_TRUE(r) << r.error();
  return r ? *r : c;
}

TEST(Destinations, AddWiresTheKeyThroughEveryTable) {
  const std::string fp = fingerprint_of(k_phone);
  UnifiedConfig c = with(base_config(), destination("prod"));
  EXPECT_EQ(c.ssh_agent.destinations,
            (std::vector<DestinationConfig>{{k_host.line(), "deploy", "prod"}}));
  EXPECT_EQ(c.ssh_agent.remote_keys,
            (std::vector<RemoteKeyConfig>{{k_phone.line("phone"), "my phone"}}));
  EXPECT_TRUE(c.ssh_agent.allowed_key_fingerprints.empty());  // every key stays allowed
  EXPECT_EQ(c.agent.remote_grants, (RemoteGrants{{fp, {"prod"}}}));
  // The new credential names only the phone provider, in sequence mode, with no USB vendor or
  // serial.
  EXPECT_EQ(c.agent.credentials,
            (std::vector<Credential>{{fp, {"phone"}, Mode::sequence, {}, {}, false}}));
  EXPECT_EQ(c.agent.identity_order, std::vector<std::string>{fp});
  EXPECT_EQ(c.agent.ssh_hosts, std::vector<std::string>{"prod"});
  EXPECT_EQ(c.agent.host_addresses, (HostAddresses{{"prod", {"10.0.0.5", 2222, "deploy"}}}));

  // Adding it again changes nothing; port 22 is left out of the address.
  EXPECT_EQ(with(c, destination("prod")), c);
  // Port 22 is stored as std::nullopt rather than 22. The entry for "prod" is replaced, not added
  // beside the old one.
  UnifiedConfig default_port = with(c, destination("prod", "deploy", 22));
  EXPECT_EQ(default_port.agent.host_addresses.at("prod"),
            (HostAddress{"10.0.0.5", std::nullopt, "deploy"}));
}

TEST(Destinations, AddReplacesASameLabelAndKeepsAKnownKey) {
  const std::string fp = fingerprint_of(k_phone);
  UnifiedConfig c = base_config();
  c.ssh_agent.destination = DestinationConfig{"ssh-ed25519 OLD", "root", "prod"};
  c.ssh_agent.destinations = {{"ssh-ed25519 OLD2", "admin", "prod"},
                              {"ssh-ed25519 S", "u", "stage"}};
  c.ssh_agent.remote_keys = {{k_phone.line(), "kept label"}};
  c.ssh_agent.allowed_key_fingerprints = {"SHA256:other"};
  c.agent.remote_grants = {{fp, {"stage"}}};
  c = with(c, destination("prod"));
  // The old singular destination labelled prod is cleared. Both prod entries in the list give way
  // to one new entry, appended after stage.
  EXPECT_FALSE(c.ssh_agent.destination);
  EXPECT_EQ(c.ssh_agent.destinations,
            (std::vector<DestinationConfig>{{"ssh-ed25519 S", "u", "stage"},
                                            {k_host.line(), "deploy", "prod"}}));
  // The stored line is the same key without the "phone" comment, so it counts as known: its entry
  // and "kept label" stay, and no second entry is added.
  EXPECT_EQ(c.ssh_agent.remote_keys,
            (std::vector<RemoteKeyConfig>{{k_phone.line(), "kept label"}}));
  // Because the allowed list is already non-empty here, the add appends the phone fingerprint to
  // it. In the first test the list was empty and stayed empty.
  EXPECT_EQ(c.ssh_agent.allowed_key_fingerprints, (std::vector<std::string>{"SHA256:other", fp}));
  EXPECT_EQ(c.agent.remote_grants.at(fp), (std::vector<std::string>{"stage", "prod"}));
}

TEST(Destinations, AddRefusals) {
  struct Case {
    PhoneDestination d;
    std::string want;
  };
  auto bad_key = destination("prod");
  bad_key.key_public_key = "";
  auto rsa = destination("prod");
  rsa.key_public_key = "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAAAgQ";
  // Every bad label, user or port gives the same message. The refused labels are empty, start with
  // a hyphen, contain a space or run to 129 characters. A user of 65 characters and port 0 are
  // refused too.
  const Case cases[] = {
      {destination(""), "Server name, address or login user is not valid"},
      {destination("-prod"), "Server name, address or login user is not valid"},
      {destination("pr od"), "Server name, address or login user is not valid"},
      {destination(std::string(129, 'a')), "Server name, address or login user is not valid"},
      {destination("prod", std::string(65, 'u')),
       "Server name, address or login user is not valid"},
      {destination("prod", "deploy", 0), "Server name, address or login user is not valid"},
      {bad_key, "remote key pubkey line is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.d.label);
    auto r = config_with_destination(base_config(), c.d);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want);
  }
  // A label of 128 characters is accepted, so 128 is the longest allowed.
  EXPECT_TRUE(config_with_destination(base_config(), destination(std::string(128, 'a'))));
  // An ssh-rsa key line is refused. Only the failure is checked, not its message.
  EXPECT_FALSE(config_with_destination(base_config(), rsa));
}

TEST(Destinations, RemoveUnwindsAnOrphanedKey) {
  const std::string fp = fingerprint_of(k_phone);
  UnifiedConfig start = base_config();
  start.ssh_agent.allowed_key_fingerprints = {"SHA256:other"};
  UnifiedConfig c = with(with(start, destination("prod")), destination("stage"));
  // A native credential for the same key survives; a phone-only one goes.
  c.agent.credentials.push_back({fp, {"phone", "native"}, Mode::sequence, {}, {}, false});

  auto one = config_without_destination(c, "prod", "deploy");
  ASSERT_TRUE(one) << one.error();
  // After prod is removed, the key is still granted to stage, so its remote key, grant and
  // credential stay.
  EXPECT_EQ(one->agent.remote_grants.at(fp), std::vector<std::string>{"stage"});
  EXPECT_EQ(one->ssh_agent.remote_keys.size(), 1u);
  EXPECT_EQ(one->agent.ssh_hosts, std::vector<std::string>{"stage"});
  EXPECT_FALSE(one->agent.host_addresses.contains("prod"));

  auto none = config_without_destination(*one, "stage", "deploy");
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->ssh_agent.destinations.empty());
  EXPECT_TRUE(none->ssh_agent.remote_keys.empty());
  EXPECT_TRUE(none->agent.remote_grants.empty());
  // Removing the last grant removes the phone-only credential. The one that also names native
  // survives.
  EXPECT_EQ(none->agent.credentials,
            (std::vector<Credential>{{fp, {"phone", "native"}, Mode::sequence, {}, {}, false}}));
  EXPECT_TRUE(none->agent.identity_order.empty());
  // Only the phone fingerprint leaves the allowed list; the entry that was there before stays.
  EXPECT_EQ(none->ssh_agent.allowed_key_fingerprints, std::vector<std::string>{"SHA256:other"});
  EXPECT_TRUE(none->agent.ssh_hosts.empty());
  EXPECT_TRUE(none->agent.host_addresses.empty());
}

TEST(Destinations, RemoveMatchesLabelAndUser) {
  UnifiedConfig c = with(base_config(), destination("prod"));
  c.ssh_agent.destination = DestinationConfig{k_host.line(), "root", "prod"};
  // A destination matches only on both label and user. A right label with the wrong user fails the
  // same way as an unknown label.
  for (auto [label, user] : {std::pair{"prod", "nobody"}, std::pair{"nope", "deploy"}}) {
    auto r = config_without_destination(c, label, user);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "No such server");
  }
  // Removing one of two destinations of a label still takes the label's host entries away.
  auto r = config_without_destination(c, "prod", "root");
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->ssh_agent.destination);
  // The list entry for prod with user deploy is still there. Yet the label's ssh_hosts and
  // host_addresses entries are gone.
  EXPECT_EQ(r->ssh_agent.destinations.size(), 1u);
  EXPECT_TRUE(r->agent.ssh_hosts.empty());
  EXPECT_TRUE(r->agent.host_addresses.empty());
  // The label leaves every grant too, so the phone key granted only to it goes as well.
  EXPECT_TRUE(r->ssh_agent.remote_keys.empty());
}

}  // namespace
}  // namespace karvel::manager
