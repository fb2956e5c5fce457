// The configuration as JSON, as the status reply carries it.

#include <gtest/gtest.h>

#include "base/json_write.hpp"
#include "manager/config_records.hpp"

namespace karvel::manager {
namespace {

// Checks the JSON form of UnifiedConfig by serializing with serialize_json, writing the result
// compactly and comparing whole strings. This pins member order, null for unset optionals, empty
// arrays and objects, and number and string formatting all at once. json_text is the shared
// helper: a failed serialization is recorded as a test failure with its error and yields an empty
// string, which then also fails the equality check. The last test reads the error of
// serialize_json directly instead.
std::string json_text(const UnifiedConfig& config) {
  auto v = serialize_json(config);
  EXPECT_TRUE(v) << v.error();
  return v ? base::write_json_compact(*v) : "";
}

TEST(ConfigJson, MinimalConfigurationShowsEveryMemberInDeclaredOrder) {
  UnifiedConfig c;
  c.agent.socket_path = "/a";
  c.agent.management_socket = "/m";
  c.agent.native_agent = "/n";
  c.ssh_agent.socket_path = "/s";
  // With only the required paths set, unset optionals appear as null, empty lists as [] and empty
  // maps as {}. The defaults also show through: preference native-first, stagger_ms 1500,
  // remote_sign_timeout_secs 120 and the karveld socket path.
  EXPECT_EQ(json_text(c),
            R"({"agent":{"socket_path":"/a","management_socket":"/m","native_agent":"/n",)"
            R"("ssh_hosts":[],"native_forward_hosts":[],"client_fragment":null,"credentials":[],)"
            R"("commands":[],"identity_order":[],"remote_grants":{},"preference":"native-first",)"
            R"("pause_remote":false,"stagger_ms":1500,"attempt_timeout_secs":0,)"
            R"("host_addresses":{}},"ssh_agent":{"socket_path":"/s","backing_agent":null,)"
            R"("karveld_socket":"/run/karvel/karveld.sock","always_require_approval":false,)"
            R"("ssh_auth_only":false,"agentauth_only":false,"allowed_key_fingerprints":[],)"
            R"("destination":null,"destinations":[],"standalone_keys":[],"remote_keys":[],)"
            R"("remote_sign_timeout_secs":120,"wait_until_decided":false,)"
            R"("remote_host_hint":null}})");
}

TEST(ConfigJson, FullConfiguration) {
  UnifiedConfig c;
  AgentSettings& a = c.agent;
  a.socket_path = "/a";
  a.management_socket = "/m";
  // Holds a quote and a newline, which the expected text shows escaped with a backslash.
  a.native_agent = "/n \"q\"\n";
  a.ssh_hosts = {"*.org"};
  a.client_fragment = "/f";
  a.credentials = {{"SHA256:k", {"phone", "native"}, Mode::staggered, "1050", {}, true}};
  a.commands = {{"tok", "ssh-ed25519 AAAA", {"/bin/s", "-x"}, true}};
  a.identity_order = {"SHA256:k"};
  a.remote_grants = {{"SHA256:k", {"prod"}}};
  a.preference = "phone-only";
  a.pause_remote = true;
  // The largest u64; the expected text shows all twenty digits, so the value must come out exact,
  // with no loss of digits.
  a.stagger_ms = 18446744073709551615u;
  a.attempt_timeout_secs = 86400;
  // Inserted as zeta then alpha, yet the output lists alpha first, so the map's key order decides,
  // not insertion order; the empty port and user of zeta become null.
  a.host_addresses = {{"zeta", {"z", {}, {}}}, {"alpha", {"a", 65535, "ü"}}};
  Config& s = c.ssh_agent;
  s.socket_path = "/s";
  s.backing_agent = "/b";
  s.destination = DestinationConfig{"ssh-ed25519 H", "u", "prod"};
  s.destinations = {{"ssh-ed25519 H2", "v", "stage"}};
  s.standalone_keys = {"~/k"};
  s.remote_keys = {{"ssh-ed25519 P", {}}};
  s.remote_sign_timeout_secs = 4294967295u;
  s.remote_host_hint = "host";
  EXPECT_EQ(
      json_text(c),
      R"({"agent":{"socket_path":"/a","management_socket":"/m","native_agent":"/n \"q\"\n",)"
      R"("ssh_hosts":["*.org"],"native_forward_hosts":[],"client_fragment":"/f",)"
      R"("credentials":[{"fingerprint":"SHA256:k","providers":["phone","native"],)"
      R"("mode":"staggered","usb_vendor":"1050","usb_serial":null,"native_approval":true}],)"
      R"("commands":[{"id":"tok","public_key":"ssh-ed25519 AAAA","command":["/bin/s","-x"],)"
      R"("cleanup_qualified":true}],"identity_order":["SHA256:k"],)"
      R"("remote_grants":{"SHA256:k":["prod"]},"preference":"phone-only","pause_remote":true,)"
      R"("stagger_ms":18446744073709551615,"attempt_timeout_secs":86400,)"
      R"("host_addresses":{"alpha":{"hostname":"a","port":65535,"user":"ü"},)"
      R"("zeta":{"hostname":"z","port":null,"user":null}}},)"
      R"("ssh_agent":{"socket_path":"/s","backing_agent":"/b",)"
      R"("karveld_socket":"/run/karvel/karveld.sock","always_require_approval":false,)"
      R"("ssh_auth_only":false,"agentauth_only":false,"allowed_key_fingerprints":[],)"
      R"("destination":{"host_pubkey":"ssh-ed25519 H","remote_user":"u","label":"prod"},)"
      R"("destinations":[{"host_pubkey":"ssh-ed25519 H2","remote_user":"v","label":"stage"}],)"
      R"("standalone_keys":["~/k"],"remote_keys":[{"pubkey":"ssh-ed25519 P","label":null}],)"
      R"("remote_sign_timeout_secs":4294967295,"wait_until_decided":false,)"
      R"("remote_host_hint":"host"}})");
}

TEST(ConfigJson, PathThatIsNotUtf8IsRefused) {
  UnifiedConfig c;
  // The byte 0xff never appears in valid UTF-8, so serializing this path must fail with the
  // message below instead of producing JSON.
  c.agent.client_fragment = std::filesystem::path("/tmp/\xff");
  auto v = serialize_json(c);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error(), "path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace karvel::manager
