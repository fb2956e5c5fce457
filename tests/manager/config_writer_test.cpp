// The configuration file written back from a UnifiedConfig: golden documents, its two
// failures, and reading back whatever it writes into an equal configuration.

#include "manager/config_writer.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>

#include "manager/config_records.hpp"

namespace karvel::manager {
namespace {

// Tests render_config_toml, which writes a UnifiedConfig back out as TOML text. Two golden tests
// pin the exact layout, two more check the refusals and string escaping. The last test renders 400
// generated configurations and reads each back with UnifiedConfig::from_toml_str, requiring an
// equal result. minimal sets only the agent's three required paths and the ssh_agent socket path,
// and render records a refused render as a failure and returns an empty string.
UnifiedConfig minimal() {
  UnifiedConfig c;
  c.agent.socket_path = "/a";
  c.agent.management_socket = "/m";
  c.agent.native_agent = "/n";
  c.ssh_agent.socket_path = "/s";
  return c;
}

std::string render(const UnifiedConfig& c) {
  auto text = render_config_toml(c);
  EXPECT_TRUE(text) << text.error();
  return text ? *text : "";
}

TEST(ConfigWriter, MinimalConfiguration) {
  // Scalars and the empty lists come first in [agent], followed by the two empty maps as bare
  // section headers. Unset optionals such as client_fragment, backing_agent, destination and
  // remote_host_hint are left out rather than written.
  EXPECT_EQ(render(minimal()),
            "[agent]\n"
            "socket_path = \"/a\"\n"
            "management_socket = \"/m\"\n"
            "native_agent = \"/n\"\n"
            "ssh_hosts = []\n"
            "native_forward_hosts = []\n"
            "credentials = []\n"
            "commands = []\n"
            "identity_order = []\n"
            "preference = \"native-first\"\n"
            "pause_remote = false\n"
            "stagger_ms = 1500\n"
            "attempt_timeout_secs = 0\n"
            "\n"
            "[agent.remote_grants]\n"
            "\n"
            "[agent.host_addresses]\n"
            "\n"
            "[ssh_agent]\n"
            "socket_path = \"/s\"\n"
            "karveld_socket = \"/run/karvel/karveld.sock\"\n"
            "always_require_approval = false\n"
            "ssh_auth_only = false\n"
            "agentauth_only = false\n"
            "allowed_key_fingerprints = []\n"
            "destinations = []\n"
            "standalone_keys = []\n"
            "remote_keys = []\n"
            "remote_sign_timeout_secs = 120\n"
            "wait_until_decided = false\n");
}

TEST(ConfigWriter, FullConfiguration) {
  UnifiedConfig c = minimal();
  AgentSettings& a = c.agent;
  a.ssh_hosts = {"*.org"};
  // Two elements make the writer break the array over lines with a trailing comma, while a single
  // element stays on one line.
  a.native_forward_hosts = {"jump", "bastion"};
  a.client_fragment = "/home/u/.ssh/karvel.conf";
  a.credentials = {{"SHA256:p", {"phone"}, Mode::sequence, {}, {}, false},
                   {"SHA256:t", {"tok", "native"}, Mode::parallel, "1050", "S1", true}};
  a.commands = {{"tok", "ssh-ed25519 AAAA t", {"/usr/bin/tok"}, true}};
  a.identity_order = {"SHA256:p"};
  a.remote_grants = {{"SHA256:p", {"prod"}}};
  a.stagger_ms = 9223372036854775807u;
  // These keys come out as Zed, a.b c, prod: byte order puts capitals first, and a key with a dot
  // or space is quoted.
  a.host_addresses = {
      {"prod", {"10.0.0.5", 2222, "deploy"}}, {"a.b c", {"h", {}, {}}}, {"Zed", {"z", {}, "root"}}};
  Config& s = c.ssh_agent;
  s.backing_agent = "/b";
  s.destination = DestinationConfig{"ssh-ed25519 H", "u", "prod"};
  s.destinations = {{"ssh-ed25519 H2", "v", "stage"}};
  s.remote_keys = {{"ssh-ed25519 P", "phone"}, {"ssh-ed25519 Q", {}}};
  s.remote_host_hint = "hint";
  // Once credentials and commands have entries, they leave the key list and become
  // [[agent.credentials]] and [[agent.commands]] blocks after the scalars. Unset optional fields
  // such as usb_vendor, port or a remote key's label are omitted.
  EXPECT_EQ(render(c),
            "[agent]\n"
            "socket_path = \"/a\"\n"
            "management_socket = \"/m\"\n"
            "native_agent = \"/n\"\n"
            "ssh_hosts = [\"*.org\"]\n"
            "native_forward_hosts = [\n"
            "    \"jump\",\n"
            "    \"bastion\",\n"
            "]\n"
            "client_fragment = \"/home/u/.ssh/karvel.conf\"\n"
            "identity_order = [\"SHA256:p\"]\n"
            "preference = \"native-first\"\n"
            "pause_remote = false\n"
            "stagger_ms = 9223372036854775807\n"
            "attempt_timeout_secs = 0\n"
            "\n"
            "[[agent.credentials]]\n"
            "fingerprint = \"SHA256:p\"\n"
            "providers = [\"phone\"]\n"
            "mode = \"sequence\"\n"
            "native_approval = false\n"
            "\n"
            "[[agent.credentials]]\n"
            "fingerprint = \"SHA256:t\"\n"
            "providers = [\n"
            "    \"tok\",\n"
            "    \"native\",\n"
            "]\n"
            "mode = \"parallel\"\n"
            "usb_vendor = \"1050\"\n"
            "usb_serial = \"S1\"\n"
            "native_approval = true\n"
            "\n"
            "[[agent.commands]]\n"
            "id = \"tok\"\n"
            "public_key = \"ssh-ed25519 AAAA t\"\n"
            "command = [\"/usr/bin/tok\"]\n"
            "cleanup_qualified = true\n"
            "\n"
            "[agent.remote_grants]\n"
            "\"SHA256:p\" = [\"prod\"]\n"
            "\n"
            "[agent.host_addresses.Zed]\n"
            "hostname = \"z\"\n"
            "user = \"root\"\n"
            "\n"
            "[agent.host_addresses.\"a.b c\"]\n"
            "hostname = \"h\"\n"
            "\n"
            "[agent.host_addresses.prod]\n"
            "hostname = \"10.0.0.5\"\n"
            "port = 2222\n"
            "user = \"deploy\"\n"
            "\n"
            "[ssh_agent]\n"
            "socket_path = \"/s\"\n"
            "backing_agent = \"/b\"\n"
            "karveld_socket = \"/run/karvel/karveld.sock\"\n"
            "always_require_approval = false\n"
            "ssh_auth_only = false\n"
            "agentauth_only = false\n"
            "allowed_key_fingerprints = []\n"
            "standalone_keys = []\n"
            "remote_sign_timeout_secs = 120\n"
            "wait_until_decided = false\n"
            "remote_host_hint = \"hint\"\n"
            "\n"
            "[ssh_agent.destination]\n"
            "host_pubkey = \"ssh-ed25519 H\"\n"
            "remote_user = \"u\"\n"
            "label = \"prod\"\n"
            "\n"
            "[[ssh_agent.destinations]]\n"
            "host_pubkey = \"ssh-ed25519 H2\"\n"
            "remote_user = \"v\"\n"
            "label = \"stage\"\n"
            "\n"
            "[[ssh_agent.remote_keys]]\n"
            "pubkey = \"ssh-ed25519 P\"\n"
            "label = \"phone\"\n"
            "\n"
            "[[ssh_agent.remote_keys]]\n"
            "pubkey = \"ssh-ed25519 Q\"\n");
}

TEST(ConfigWriter, ValuesTomlCannotHoldAreRefused) {
  UnifiedConfig c = minimal();
  // One above the int64 maximum, the largest integer TOML can store, so the render fails with this
  // message.
  c.agent.attempt_timeout_secs = 9223372036854775808u;
  auto r = render_config_toml(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "out-of-range value for u64 type");

  c = minimal();
  // Only the second path is invalid UTF-8, and that alone refuses the whole render.
  c.ssh_agent.standalone_keys = {"/ok", std::filesystem::path("/k\xff")};
  r = render_config_toml(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "path contains invalid UTF-8 characters");
}

TEST(ConfigWriter, TextsThatNeedEscapesAreQuoted) {
  UnifiedConfig c = minimal();
  c.agent.native_agent = std::string("q\"b\\n\nt\tz\x01\x7f\0", 12);
  // An empty map key must still be written, as a quoted empty key.
  c.agent.host_addresses = {{"", {"x", {}, {}}}};
  std::string text = render(c);
  EXPECT_NE(text.find("native_agent = \"q\\\"b\\\\n\\nt\\tz\\u0001\\u007F\\u0000\"\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[agent.host_addresses.\"\"]\n"), std::string::npos) << text;
}

// ---- reading back ------------------------------------------------------------------------

class Generator {
 public:
  explicit Generator(std::uint64_t seed) : m_rng(seed) {}

  // Uniform over 0 to n - 1; callers pass n of at least 1.
  std::size_t below(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(m_rng);
  }
  bool coin() { return below(2) == 0; }

  // Joins zero to five pieces that mix TOML quotes and delimiters, escape sequences, control
  // bytes, NUL and non-ASCII text, so the writer's quoting is exercised. The sv suffix keeps the
  // NUL piece one byte long, where a plain literal would give an empty view.
  std::string text() {
    using namespace std::string_view_literals;
    static const std::string_view k_pieces[] = {
        "a",    "Z",    "0",   "-",       "_",  ".",       " ",  "\"",   "\\",
        "'",    "''",   "'''", "\"\"\"",  "\n", "\r\n",    "\t", "\x01", "\x1f",
        "\x7f", "\0"sv, "ü",   "日本",    "😀",  "#",       "=",  "[",    "]",
        "{",    "}",    ",",   "SHA256:", "+/", "\\u0041", "$"};
    std::string out;
    for (std::size_t n = below(6); n > 0; --n) out += k_pieces[below(std::size(k_pieces))];
    return out;
  }
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    // Zero to three texts, so empty lists are generated too.
    for (std::size_t n = below(4); n > 0; --n) out.push_back(text());
    return out;
  }
  std::optional<std::string> maybe_text() {
    if (coin()) return std::nullopt;
    return text();
  }
  std::uint64_t u64() {
    // Values go only up to the int64 maximum, since larger ones make the render fail.
    const std::uint64_t picks[] = {0, 1, 1500, 86400, 9223372036854775807u};
    return picks[below(std::size(picks))];
  }

  // Fills the members of both tables with random values; the same seed gives the same
  // configuration, so a failure can be rerun from its seed.
  UnifiedConfig config() {
    UnifiedConfig c;
    AgentSettings& a = c.agent;
    a.socket_path = text();
    a.management_socket = text();
    a.native_agent = text();
    a.ssh_hosts = texts();
    a.native_forward_hosts = texts();
    if (coin()) a.client_fragment = text();
    for (std::size_t n = below(3); n > 0; --n)
      a.credentials.push_back(
          {text(), texts(), static_cast<Mode>(below(3)), maybe_text(), maybe_text(), coin()});
    for (std::size_t n = below(3); n > 0; --n)
      a.commands.push_back({text(), text(), texts(), coin()});
    a.identity_order = texts();
    for (std::size_t n = below(3); n > 0; --n) a.remote_grants[text()] = texts();
    a.preference = text();
    a.pause_remote = coin();
    a.stagger_ms = u64();
    a.attempt_timeout_secs = u64();
    for (std::size_t n = below(3); n > 0; --n) {
      std::optional<std::uint16_t> port;
      // The port is either absent or one of the two ends of the u16 range.
      if (coin()) port = coin() ? 0 : 65535;
      a.host_addresses[text()] = HostAddress{text(), port, maybe_text()};
    }
    Config& s = c.ssh_agent;
    s.socket_path = text();
    s.backing_agent = maybe_text();
    s.karveld_socket = text();
    s.always_require_approval = coin();
    s.ssh_auth_only = coin();
    s.agentauth_only = coin();
    s.allowed_key_fingerprints = texts();
    if (coin()) s.destination = DestinationConfig{text(), text(), text()};
    for (std::size_t n = below(3); n > 0; --n) s.destinations.push_back({text(), text(), text()});
    for (const std::string& t : texts()) s.standalone_keys.emplace_back(t);
    for (std::size_t n = below(3); n > 0; --n) s.remote_keys.push_back({text(), maybe_text()});
    // Either zero or the largest u32.
    s.remote_sign_timeout_secs = coin() ? 0 : 4294967295u;
    s.wait_until_decided = coin();
    s.remote_host_hint = maybe_text();
    return c;
  }

 private:
  std::mt19937_64 m_rng;
};

TEST(ConfigWriter, WhatItWritesReadsBackEqual) {
  // Four hundred fixed seeds, each traced so that a failing seed is shown.
  for (std::uint64_t seed = 1; seed <= 400; ++seed) {
    SCOPED_TRACE(seed);
    UnifiedConfig c = Generator(seed).config();
    auto text = render_config_toml(c);
    ASSERT_TRUE(text) << text.error();
    auto back = UnifiedConfig::from_toml_str(*text);
    ASSERT_TRUE(back) << back.error().display() << "\n" << *text;
    // Equality of the whole UnifiedConfig means nothing was lost or altered in writing and reading
    // back.
    EXPECT_EQ(*back, c) << *text;
  }
}

}  // namespace
}  // namespace karvel::manager
