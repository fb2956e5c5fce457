// The configuration file of karvel-agent read into UnifiedConfig: defaults, every key, the
// agent table's records and maps, exact error texts with key paths and positions, and a
// differential check of every accepted document against toml++.

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <string>
#include <vector>

#include "manager/config_records.hpp"

namespace karvel::manager {
namespace {

// Tests UnifiedConfig::from_toml_str, the reader of the TOML configuration, mostly through its
// agent table. Accepted documents go through read_both, which reads each one with our reader and
// with toml++ and compares the AgentSettings the two give. The ref_ helpers turn a toml++ node
// into the same records, taking a record either as a table by key name or as an array by declared
// position. Refused documents go through expect_errors, which checks the error message, the key
// path and the exact text under the reported span. k_ssh and k_agent are small valid ssh_agent and
// agent tables that are concatenated into most documents.
const std::string k_ssh = "[ssh_agent]\nsocket_path = \"/run/s\"\n";
// The three agent keys that have no default; together with k_ssh this makes the smallest document
// the tests accept, and each test appends its own keys or tables to it.
const std::string k_agent =
    "[agent]\nsocket_path = \"/a\"\nmanagement_socket = \"/m\"\nnative_agent = \"/n\"\n";

// The AgentSettings that k_agent alone should read into, with the remaining members left
// default-constructed.
AgentSettings minimal_agent() {
  AgentSettings a;
  a.socket_path = "/a";
  a.management_socket = "/m";
  a.native_agent = "/n";
  return a;
}

// ---- toml++ as an independent reference --------------------------------------------------

std::string ref_string(const toml::node& n) {
  // Used only after our reader accepted the same document, so the node is known to be a string
  // here.
  return std::string(*n.value<std::string>());
}

std::vector<std::string> ref_strings(const toml::node& n) {
  std::vector<std::string> out;
  for (const toml::node& e : *n.as_array()) out.push_back(ref_string(e));
  return out;
}

// A record's field by name in a table, or by position in an array.
const toml::node* ref_field(const toml::node& record, std::string_view key, std::size_t index) {
  // Returns null when a positional array is shorter than index, which is how a short array leaves
  // its trailing optional fields at their defaults.
  if (const toml::table* t = record.as_table()) return t->get(key);
  const toml::array& a = *record.as_array();
  return index < a.size() ? a.get(index) : nullptr;
}

Mode ref_mode(const toml::node& n) {
  // A mode is either its name as a string or a table with one key naming it, as in { parallel = {}
  // }; for the table form, the table's first key is taken as the name.
  std::string name =
      n.is_string() ? ref_string(n) : std::string(n.as_table()->begin()->first.str());
  if (name == "parallel") return Mode::parallel;
  if (name == "staggered") return Mode::staggered;
  // Any other name falls through to sequence, since our reader has already refused names outside
  // the three.
  return Mode::sequence;
}

Credential ref_credential(const toml::node& n) {
  Credential c;
  // The indices are the declared positions 0 to 5, so the same code reads both the table and the
  // array form. fingerprint and providers are dereferenced unconditionally because the reader
  // requires them.
  c.fingerprint = ref_string(*ref_field(n, "fingerprint", 0));
  c.providers = ref_strings(*ref_field(n, "providers", 1));
  if (auto* m = ref_field(n, "mode", 2)) c.mode = ref_mode(*m);
  if (auto* v = ref_field(n, "usb_vendor", 3)) c.usb_vendor = ref_string(*v);
  if (auto* v = ref_field(n, "usb_serial", 4)) c.usb_serial = ref_string(*v);
  if (auto* v = ref_field(n, "native_approval", 5)) c.native_approval = *v->value<bool>();
  return c;
}

CommandProvider ref_command(const toml::node& n) {
  CommandProvider c;
  c.id = ref_string(*ref_field(n, "id", 0));
  c.public_key = ref_string(*ref_field(n, "public_key", 1));
  c.command = ref_strings(*ref_field(n, "command", 2));
  if (auto* v = ref_field(n, "cleanup_qualified", 3)) c.cleanup_qualified = *v->value<bool>();
  return c;
}

HostAddress ref_host(const toml::node& n) {
  HostAddress h;
  h.hostname = ref_string(*ref_field(n, "hostname", 0));
  // The cast is exact because the reader has already refused ports outside 0 to 65535.
  if (auto* v = ref_field(n, "port", 1)) h.port = static_cast<std::uint16_t>(*v->value<int64_t>());
  if (auto* v = ref_field(n, "user", 2)) h.user = ref_string(*v);
  return h;
}

AgentSettings ref_agent(const toml::node& n) {
  AgentSettings a;
  // Positions 0 to 14 follow the order that AgentSettings::field_from_name reports, for example 12
  // for stagger_ms.
  a.socket_path = ref_string(*ref_field(n, "socket_path", 0));
  a.management_socket = ref_string(*ref_field(n, "management_socket", 1));
  a.native_agent = ref_string(*ref_field(n, "native_agent", 2));
  if (auto* v = ref_field(n, "ssh_hosts", 3)) a.ssh_hosts = ref_strings(*v);
  if (auto* v = ref_field(n, "native_forward_hosts", 4)) a.native_forward_hosts = ref_strings(*v);
  if (auto* v = ref_field(n, "client_fragment", 5)) a.client_fragment = ref_string(*v);
  if (auto* v = ref_field(n, "credentials", 6))
    for (const toml::node& e : *v->as_array()) a.credentials.push_back(ref_credential(e));
  if (auto* v = ref_field(n, "commands", 7))
    for (const toml::node& e : *v->as_array()) a.commands.push_back(ref_command(e));
  if (auto* v = ref_field(n, "identity_order", 8)) a.identity_order = ref_strings(*v);
  if (auto* v = ref_field(n, "remote_grants", 9))
    for (auto&& [k, e] : *v->as_table()) a.remote_grants[std::string(k.str())] = ref_strings(e);
  if (auto* v = ref_field(n, "preference", 10)) a.preference = ref_string(*v);
  if (auto* v = ref_field(n, "pause_remote", 11)) a.pause_remote = *v->value<bool>();
  if (auto* v = ref_field(n, "stagger_ms", 12)) a.stagger_ms = *v->value<int64_t>();
  if (auto* v = ref_field(n, "attempt_timeout_secs", 13))
    a.attempt_timeout_secs = *v->value<int64_t>();
  if (auto* v = ref_field(n, "host_addresses", 14))
    for (auto&& [k, e] : *v->as_table()) a.host_addresses[std::string(k.str())] = ref_host(e);
  return a;
}

// Reads doc with our reader and with toml++, and compares the agent tables field by field.
// (The ssh_agent table's reader has its own differential check.)
AgentSettings read_both(const std::string& doc) {
  // Our reader runs first. If it refuses, the failure is recorded with the displayed error and an
  // empty AgentSettings is returned, so the caller's later comparisons also fail.
  auto ours = UnifiedConfig::from_toml_str(doc);
  EXPECT_TRUE(ours) << doc << "\n" << (ours ? "" : ours.error().display());
  if (!ours) return {};
  toml::table ref;
  try {
    // toml++ reports a refusal by throwing toml::parse_error, which is caught so the test records
    // it instead of aborting.
    ref = toml::parse(doc);
  } catch (const toml::parse_error& e) {
    ADD_FAILURE() << "toml++ refused: " << e.description() << "\n" << doc;
    // Our result is still returned so the caller's own checks run.
    return ours->agent;
  }
  // agent is known to exist because our reader accepted doc, and it refuses a document without an
  // agent key.
  const toml::node* agent = ref.get("agent");
  // [[agent]] gives an array of tables whose tables are the positional elements.
  EXPECT_EQ(ours->agent, ref_agent(*agent)) << doc;
  return ours->agent;
}

// ---- accepted documents ------------------------------------------------------------------

TEST(UnifiedConfigToml, RequiredKeysAloneTakeEveryDefault) {
  // Only the required keys are given; the defaults checked below are native-first, 1500, 0, false
  // and empty collections.
  AgentSettings a = read_both(k_agent + k_ssh);
  EXPECT_EQ(a, minimal_agent());
  EXPECT_EQ(a.preference, "native-first");
  EXPECT_EQ(a.stagger_ms, 1500u);
  EXPECT_EQ(a.attempt_timeout_secs, 0u);
  EXPECT_FALSE(a.pause_remote);
  EXPECT_FALSE(a.client_fragment);
  EXPECT_TRUE(a.ssh_hosts.empty() && a.native_forward_hosts.empty() && a.credentials.empty() &&
              a.commands.empty() && a.identity_order.empty() && a.remote_grants.empty() &&
              a.host_addresses.empty());
  // The order of the tables in the document does not matter.
  auto c = UnifiedConfig::from_toml_str(k_ssh + k_agent);  // either order
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ssh_agent.socket_path, "/run/s");
}

TEST(UnifiedConfigToml, ReadsEveryKeyOfTheAgentTable) {
  // Besides each key, this document carries an unknown key with nested values at the root and
  // another inside a credential. It also has a key that differs from socket_path only in case, a
  // quoted map key with a dot, and host tables in reverse byte order.
  const std::string doc = k_ssh + R"(
# unknown keys anywhere are skipped, whatever they hold
comment = { nested = [1, "two", { three = 3 }] }
[agent]
socket_path = "/run/user/1000/karvel/agent.sock"
management_socket = "/run/user/1000/karvel/manage.sock"
native_agent = "/run/user/1000/ssh-agent.sock"
ssh_hosts = ["*.example.org", "build-?"]
native_forward_hosts = ["jump"]
client_fragment = "~/.ssh/karvel.conf"
identity_order = ["SHA256:b", "SHA256:a"]
preference = "phone-first"
pause_remote = true
stagger_ms = 0
attempt_timeout_secs = 9223372036854775807
Socket_Path = "ignored: differs in case"
remote_grants = { "SHA256:a" = ["prod", "staging"], "a.b" = ["x"] }

[[agent.credentials]]
fingerprint = "SHA256:a"
providers = ["phone", "native"]
comment = "skipped"

[[agent.credentials]]
fingerprint = "SHA256:b"
providers = ["yubi"]
mode = { parallel = {} }
usb_vendor = "1050"
usb_serial = "0001"
native_approval = true

[[agent.commands]]
id = "yubi"
public_key = "ssh-ed25519 AAAA yubi"
command = ["/usr/bin/sign", "--fast"]
cleanup_qualified = true

[agent.host_addresses.zeta]
hostname = "10.0.0.2"
[agent.host_addresses.alpha]
hostname = "alpha.example.org"
port = 2222
user = "deploy"
)";
  AgentSettings a = read_both(doc);
  EXPECT_EQ(a.client_fragment, std::filesystem::path("~/.ssh/karvel.conf"));
  // The largest integer TOML can hold, the int64 maximum, read into an unsigned field.
  EXPECT_EQ(a.attempt_timeout_secs, 9223372036854775807u);
  EXPECT_EQ(a.stagger_ms, 0u);
  ASSERT_EQ(a.credentials.size(), 2u);
  // The first credential has no mode key, so it defaults to sequence; the second gives its mode as
  // a one-entry table.
  EXPECT_EQ(a.credentials[0].mode, Mode::sequence);
  EXPECT_FALSE(a.credentials[0].usb_vendor);
  EXPECT_EQ(a.credentials[1].mode, Mode::parallel);
  ASSERT_EQ(a.host_addresses.size(), 2u);
  // zeta appears first in the document, so this shows the map sorts its keys rather than keeping
  // document order.
  EXPECT_EQ(a.host_addresses.begin()->first, "alpha");  // held in byte order
  EXPECT_EQ(a.host_addresses.at("zeta"), (HostAddress{"10.0.0.2", {}, {}}));
  EXPECT_EQ(a.remote_grants.at("a.b"), std::vector<std::string>{"x"});  // a quoted key, not nested
}

TEST(UnifiedConfigToml, LayoutsThatReadTheSame) {
  // The settings that each of the three layouts must read into; the credential leaves both USB
  // fields unset.
  const AgentSettings want = [] {
    AgentSettings a = minimal_agent();
    a.credentials.push_back({"SHA256:k", {"native"}, Mode::staggered, {}, {}, false});
    a.commands.push_back({"c", "ssh-ed25519 AAAA", {"/bin/c"}, false});
    a.host_addresses["h"] = {"h.example", 22, "u"};
    return a;
  }();
  const std::vector<std::string> docs = {
      // sections
      k_agent +
          "[[agent.credentials]]\nfingerprint = \"SHA256:k\"\nproviders = [\"native\"]\n"
          "mode = \"staggered\"\n[[agent.commands]]\nid = \"c\"\npublic_key = \"ssh-ed25519 "
          "AAAA\"\ncommand = [\"/bin/c\"]\n[agent.host_addresses.h]\nhostname = "
          "\"h.example\"\nport = 22\nuser = \"u\"\n",
      // inline tables and arrays, and the mode as a one-entry table with an empty array
      "agent = { socket_path = \"/a\", management_socket = \"/m\", native_agent = \"/n\", "
      "credentials = [{ fingerprint = \"SHA256:k\", providers = [\"native\"], mode = { staggered "
      "= [] } }], commands = [{ id = \"c\", public_key = \"ssh-ed25519 AAAA\", command = "
      "[\"/bin/c\"] }], host_addresses = { h = { hostname = \"h.example\", port = 22, user = "
      "\"u\" } } }\n",
      // positional forms, a sixteenth agent element and a seventh credential element dropped
      "agent = [\"/a\", \"/m\", \"/n\", [], [], \"~\", [[\"SHA256:k\", [\"native\"], "
      "\"staggered\", \"v\", \"s\", false, \"extra\"]], [[\"c\", \"ssh-ed25519 AAAA\", "
      "[\"/bin/c\"]]], [], {}, \"native-first\", false, 1500, 0, { h = [\"h.example\", 22, "
      "\"u\"] }, \"extra\"]\n",
  };
  // Each document gets k_ssh appended so that it is complete.
  for (std::size_t i = 0; i < docs.size(); ++i) {
    AgentSettings got = read_both(docs[i] + k_ssh);
    // A positional array cannot skip a middle element, so to reach the later fields the positional
    // form has to fill client_fragment (index 5) and the USB fields (indices 3 and 4). Those
    // values are cleared before comparing.
    if (i == 2) {  // the positional document also fills the fragment and the USB token
      EXPECT_EQ(got.client_fragment, std::filesystem::path("~"));
      got.client_fragment.reset();
      got.credentials[0].usb_vendor.reset();
      got.credentials[0].usb_serial.reset();
    }
    EXPECT_EQ(got, want) << docs[i];
  }
  // Three strings as an array are the three required keys.
  EXPECT_EQ(read_both("agent = [\"/a\", \"/m\", \"/n\"]\n" + k_ssh), minimal_agent());
  // An [[agent]] section: its tables are the positional elements, and a table is no string.
  auto aot = UnifiedConfig::from_toml_str("[[agent]]\nx = 1\n" + k_ssh);
  ASSERT_FALSE(aot);
  // The first table of the [[agent]] array sits in the socket_path position, so it fails the
  // string check.
  EXPECT_EQ(aot.error().message, "invalid type: map, expected a string");
}

TEST(UnifiedConfigToml, ModeNamesAndTables) {
  struct Case {
    const char* name;
    const char* mode;
    const char* result;  // the mode's name, or the error message
  };
  const Case cases[] = {
      {"sequence", "\"sequence\"", "sequence"},
      {"parallel", "\"parallel\"", "parallel"},
      {"staggered as a table", "{ staggered = {} }", "staggered"},
      {"parallel as a table with an array", "{ parallel = [] }", "parallel"},
      {"wrong case", "\"Parallel\"",
       "unknown variant `Parallel`, expected one of `sequence`, `parallel`, "
       "`staggered`"},
      {"leading blank", "\" parallel\"",
       "unknown variant ` parallel`, expected one of `sequence`, `parallel`, "
       "`staggered`"},
      {"wrong case as a key", "{ Parallel = {} }",
       "unknown variant `Parallel`, expected one of `sequence`, "
       "`parallel`, `staggered`"},
      {"integer", "1", "wanted string or table"},
      {"array", "[\"parallel\"]", "wanted string or table"},
      {"empty table", "{}", "wanted exactly 1 element, found 0 elements"},
      {"two entries", "{ parallel = {}, staggered = {} }",
       "wanted exactly 1 element, more than 1 element"},
      {"entry is an integer", "{ staggered = 1 }", "expected table, found integer"},
      {"entry is a string", "{ staggered = \"x\" }", "expected table, found string"},
      {"entry is a float", "{ staggered = 1.5 }", "expected table, found float"},
      {"entry is a boolean", "{ staggered = true }", "expected table, found boolean"},
      {"entry is a date", "{ staggered = 1979-05-27 }", "expected table, found datetime"},
      {"entry is a table with entries", "{ staggered = { a = 1 } }", "expected empty table"},
      {"entry is an array with elements", "{ staggered = [1] }", "expected empty array"},
      {"entry is an array with a table", "{ staggered = [{}] }", "expected empty array"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // ssh_agent comes first here, and the credential gets empty providers since only the mode is
    // under test.
    const std::string doc =
        k_ssh + k_agent +
        "[[agent.credentials]]\nfingerprint = \"f\"\nproviders = []\nmode = " + c.mode + "\n";
    auto r = UnifiedConfig::from_toml_str(doc);
    // When the reader accepts the document, the expected text is the mode's name. Otherwise it is
    // the error message, and the key path must end at mode.
    if (r) {
      EXPECT_EQ(mode_name(r->agent.credentials.at(0).mode), c.result);
    } else {
      EXPECT_EQ(r.error().message, c.result);
      EXPECT_EQ(r.error().key_path, (std::vector<std::string>{"agent", "credentials", "mode"}));
    }
  }
  // A non-empty array of tables as the mode's value.
  auto aot = UnifiedConfig::from_toml_str(
      k_ssh + k_agent +
      "[[agent.credentials]]\nfingerprint = \"f\"\nproviders = []\n[[agent.credentials.mode."
      "parallel]]\n");
  ASSERT_FALSE(aot);
  EXPECT_EQ(aot.error().message, "expected empty array");
}

TEST(UnifiedConfigToml, UnknownVariantTextListsTheNames) {
  const std::string_view one[] = {"a"};
  const std::string_view two[] = {"a", "b"};
  // The wording depends on how many names there are: none gives "there are no variants", one gives
  // "expected `a`", and two are joined with "or". Three, as in the mode cases, use "expected one
  // of".
  EXPECT_EQ(unknown_variant_error("x", {}).message, "unknown variant `x`, there are no variants");
  EXPECT_EQ(unknown_variant_error("x", one).message, "unknown variant `x`, expected `a`");
  EXPECT_EQ(unknown_variant_error("x", two).message, "unknown variant `x`, expected `a` or `b`");
  auto bad = mode_visit_str("SEQUENCE");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message,
            "unknown variant `SEQUENCE`, expected one of `sequence`, `parallel`, `staggered`");
  // Called directly, the mode visitor's error has no span and no key path; the key path appears
  // when it is reached through from_toml_str, as in ModeNamesAndTables.
  EXPECT_FALSE(bad.error().span);
  EXPECT_TRUE(bad.error().key_path.empty());
  EXPECT_EQ(default_preference(), "native-first");
}

TEST(UnifiedConfigToml, KeyTablesGiveDeclaredPositions) {
  // Positions are the declared member order, counted from 0. Names match only exactly, with no
  // case folding or trimming.
  EXPECT_EQ(AgentSettings::field_from_name("socket_path"), 0u);
  EXPECT_EQ(AgentSettings::field_from_name("host_addresses"), 14u);
  EXPECT_EQ(AgentSettings::field_from_name("stagger_ms"), 12u);
  EXPECT_EQ(AgentSettings::field_from_name("Socket_Path"), std::nullopt);
  EXPECT_EQ(AgentSettings::field_from_name("socket_path "), std::nullopt);
  // Config has its own table of names, so a root key such as agent is not one of its fields.
  EXPECT_EQ(Config::field_from_name("remote_host_hint"), 13u);
  EXPECT_EQ(Config::field_from_name("backing_agent"), 1u);
  EXPECT_EQ(Config::field_from_name("agent"), std::nullopt);
}

// ---- refused documents -------------------------------------------------------------------

struct ErrorCase {
  std::string doc;
  std::string message;
  std::vector<std::string> key_path;
  std::string marked;  // the text under the error's span, or "<no span>"
};

// For each case, the document must be refused, and the message, the key path and the text under
// the span must all match; a missing span is compared as the literal <no span>.
void expect_errors(const std::vector<ErrorCase>& cases) {
  for (const ErrorCase& c : cases) {
    auto r = UnifiedConfig::from_toml_str(c.doc);
    ASSERT_FALSE(r) << c.doc;
    EXPECT_EQ(r.error().message, c.message) << c.doc;
    EXPECT_EQ(r.error().key_path, c.key_path) << c.doc;
    std::string marked = "<no span>";
    if (r.error().span)
      marked = c.doc.substr(r.error().span->begin, r.error().span->end - r.error().span->begin);
    EXPECT_EQ(marked, c.marked) << c.doc;
  }
}

using Path = std::vector<std::string>;

TEST(UnifiedConfigToml, RootAndAgentTableRefusals) {
  // When both tables are missing, agent is named first. A missing required key marks the whole
  // [agent] header with key path agent, while a wrong value marks the value itself, with its key
  // in the path. Lookups are exact, so Socket_Path does not count as socket_path. A datetime given
  // as agent is read like a record with no keys. A four-element positional array fails at
  // ssh_hosts, the fourth position.
  expect_errors({
      {k_agent, "missing field `ssh_agent`", {}, "<no span>"},
      {k_ssh, "missing field `agent`", {}, "<no span>"},
      {"x = 1\n", "missing field `agent`", {}, "<no span>"},
      // The failing ssh_agent table is reported, not the missing agent table.
      {"[ssh_agent]\nsocket_path = 5\n",
       "invalid type: integer `5`, expected a string",
       {"ssh_agent", "socket_path"},
       "5"},
      {"[agent]\nmanagement_socket = \"/m\"\n" + k_ssh,
       "missing field `socket_path`",
       {"agent"},
       "[agent]"},
      {"[agent]\nnative_agent = \"/n\"\n" + k_ssh,
       "missing field `socket_path`",
       {"agent"},
       "[agent]"},
      {"[agent]\nsocket_path = \"/a\"\nnative_agent = \"/n\"\n" + k_ssh,
       "missing field `management_socket`",
       {"agent"},
       "[agent]"},
      {"[agent]\nsocket_path = \"/a\"\nmanagement_socket = \"/m\"\n" + k_ssh,
       "missing field `native_agent`",
       {"agent"},
       "[agent]"},
      // A wrong value is met before the missing key.
      {"[agent]\nsocket_path = \"/a\"\nstagger_ms = \"1\"\n" + k_ssh,
       "invalid type: string \"1\", expected u64",
       {"agent", "stagger_ms"},
       "\"1\""},
      {"[agent]\nSocket_Path = \"/a\"\nmanagement_socket = \"/m\"\nnative_agent = \"/n\"\n" + k_ssh,
       "missing field `socket_path`",
       {"agent"},
       "[agent]"},
      {k_agent + "stagger_ms = -1\n" + k_ssh,
       "invalid value: integer `-1`, expected u64",
       {"agent", "stagger_ms"},
       "-1"},
      {k_agent + "attempt_timeout_secs = 1.0\n" + k_ssh,
       "invalid type: floating point `1.0`, expected u64",
       {"agent", "attempt_timeout_secs"},
       "1.0"},
      {k_agent + "client_fragment = 7\n" + k_ssh,
       "invalid type: integer `7`, expected path string",
       {"agent", "client_fragment"},
       "7"},
      {k_agent + "preference = true\n" + k_ssh,
       "invalid type: boolean `true`, expected a string",
       {"agent", "preference"},
       "true"},
      {k_agent + "pause_remote = \"no\"\n" + k_ssh,
       "invalid type: string \"no\", expected a boolean",
       {"agent", "pause_remote"},
       "\"no\""},
      {"agent = \"/a\"\n" + k_ssh,
       "invalid type: string \"/a\", expected struct AgentSettings",
       {"agent"},
       "\"/a\""},
      {"agent = 1979-05-27T00:00:00Z\n" + k_ssh,
       "missing field `socket_path`",
       {"agent"},
       "1979-05-27T00:00:00Z"},
      {"agent = [\"/a\"]\n" + k_ssh,
       "invalid length 1, expected struct AgentSettings with 15 elements",
       {"agent"},
       "[\"/a\"]"},
      {"agent = [\"/a\", \"/m\", \"/n\", \"x\"]\n" + k_ssh,
       "invalid type: string \"x\", expected a sequence",
       {"agent"},
       "\"x\""},
  });
}

TEST(UnifiedConfigToml, ListAndMapRefusals) {
  // A credential header with no keys yet; each case appends what it tests.
  const std::string cred = k_ssh + k_agent + "[[agent.credentials]]\n";
  // In a list, one item's failure fails the whole file and the span marks that item, as the third
  // credential shows. A nested failure such as a port extends the key path with the map key db. A
  // single [agent.credentials] table is refused where a list is wanted, and a date standing in a
  // record's place reports the record's first missing field.
  expect_errors({
      {k_ssh + "[agent.credentials]\n" + "socket_path = \"/a\"\n",
       "invalid type: map, expected a sequence",
       {"agent", "credentials"},
       "[agent.credentials]"},
      {cred + "providers = [\"native\"]\n",
       "missing field `fingerprint`",
       {"agent", "credentials"},
       "[[agent.credentials]]"},
      {cred + "fingerprint = \"f\"\n",
       "missing field `providers`",
       {"agent", "credentials"},
       "[[agent.credentials]]"},
      {cred + "providers = [1]\n",
       "invalid type: integer `1`, expected a string",
       {"agent", "credentials", "providers"},
       "1"},
      // The third of three items fails the whole file with its own error.
      {k_ssh + k_agent +
           "credentials = [[\"a\", []], { fingerprint = \"b\", providers = [] }, "
           "{ providers = [] }]\n",
       "missing field `fingerprint`",
       {"agent", "credentials"},
       "{ providers = [] }"},
      {k_ssh + k_agent + "credentials = [[\"a\"]]\n",
       "invalid length 1, expected struct Credential with 6 elements",
       {"agent", "credentials"},
       "[\"a\"]"},
      {k_ssh + k_agent + "credentials = [\"a\"]\n",
       "invalid type: string \"a\", expected struct Credential",
       {"agent", "credentials"},
       "\"a\""},
      {k_ssh + k_agent + "credentials = [1979-05-27]\n",
       "missing field `fingerprint`",
       {"agent", "credentials"},
       "1979-05-27"},
      {k_ssh + k_agent + "commands = [{ id = \"c\", public_key = \"k\", command = \"/bin/c\" }]\n",
       "invalid type: string \"/bin/c\", expected a sequence",
       {"agent", "commands", "command"},
       "\"/bin/c\""},
      {k_ssh + k_agent + "commands = [{ id = \"c\", public_key = \"k\" }]\n",
       "missing field `command`",
       {"agent", "commands"},
       "{ id = \"c\", public_key = \"k\" }"},
      {k_ssh + k_agent + "commands = [[\"c\", \"k\"]]\n",
       "invalid length 2, expected struct CommandProvider with 4 elements",
       {"agent", "commands"},
       "[\"c\", \"k\"]"},
      {k_ssh + k_agent + "commands = [1979-05-27]\n",
       "missing field `id`",
       {"agent", "commands"},
       "1979-05-27"},
      {k_ssh + k_agent + "host_addresses = []\n",
       "invalid type: sequence, expected a map",
       {"agent", "host_addresses"},
       "[]"},
      {k_ssh + k_agent + "host_addresses = 3\n",
       "invalid type: integer `3`, expected a map",
       {"agent", "host_addresses"},
       "3"},
      {k_ssh + k_agent + "host_addresses = 1979-05-27\n",
       "invalid type: string \"1979-05-27\", expected struct HostAddress",
       {"agent", "host_addresses"},
       "1979-05-27"},
      {k_ssh + k_agent + "[agent.host_addresses.db]\nhostname = \"d\"\nport = 65536\n",
       "invalid value: integer `65536`, expected u16",
       {"agent", "host_addresses", "db", "port"},
       "65536"},
      {k_ssh + k_agent + "[agent.host_addresses.db]\nhostname = \"d\"\nport = -1\n",
       "invalid value: integer `-1`, expected u16",
       {"agent", "host_addresses", "db", "port"},
       "-1"},
      {k_ssh + k_agent + "[agent.host_addresses.db]\nhostname = \"d\"\nport = \"22\"\n",
       "invalid type: string \"22\", expected u16",
       {"agent", "host_addresses", "db", "port"},
       "\"22\""},
      {k_ssh + k_agent + "[agent.host_addresses.db]\nport = 22\n",
       "missing field `hostname`",
       {"agent", "host_addresses", "db"},
       "[agent.host_addresses.db]"},
      {k_ssh + k_agent + "host_addresses = { db = [] }\n",
       "invalid length 0, expected struct HostAddress with 3 elements",
       {"agent", "host_addresses", "db"},
       "[]"},
      {k_ssh + k_agent + "host_addresses = { db = 1979-05-27 }\n",
       "missing field `hostname`",
       {"agent", "host_addresses", "db"},
       "1979-05-27"},
      {k_ssh + k_agent + "remote_grants = [\"x\"]\n",
       "invalid type: sequence, expected a map",
       {"agent", "remote_grants"},
       "[\"x\"]"},
      {k_ssh + k_agent + "remote_grants = { k = \"prod\" }\n",
       "invalid type: string \"prod\", expected a sequence",
       {"agent", "remote_grants", "k"},
       "\"prod\""},
      {k_ssh + k_agent + "remote_grants = 07:32:00\n",
       "invalid type: string \"07:32:00\", expected a sequence",
       {"agent", "remote_grants"},
       "07:32:00"},
  });
}

TEST(UnifiedConfigToml, RangesOfTheNumbers) {
  // A host table with only hostname, to which each run appends a port.
  const std::string head = k_ssh + k_agent + "[agent.host_addresses.h]\nhostname = \"h\"\n";
  // Both ends of the u16 range are accepted; 65536 and -1 are refused in ListAndMapRefusals.
  for (const char* port : {"0", "65535"}) {
    auto r = UnifiedConfig::from_toml_str(head + "port = " + port + "\n");
    ASSERT_TRUE(r) << port;
    EXPECT_EQ(r->agent.host_addresses.at("h").port, std::stoul(port));
  }
  // The int64 maximum is the largest TOML integer, and it fits in the u64 stagger_ms.
  auto big = UnifiedConfig::from_toml_str(k_ssh + k_agent + "stagger_ms = 9223372036854775807\n");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->agent.stagger_ms, 9223372036854775807u);
}

TEST(UnifiedConfigToml, DisplaysTheErrorWithItsLine) {
  auto r = UnifiedConfig::from_toml_str(k_ssh + k_agent + "stagger_ms = -1\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "TOML parse error at line 7, column 14\n"
            "  |\n"
            "7 | stagger_ms = -1\n"
            "  |              ^^\n"
            "invalid value: integer `-1`, expected u64");
  // The appended native_agent still belongs to [agent], so it repeats a key there; the error
  // points at column 1, where the repeated key begins.
  auto dup = UnifiedConfig::from_toml_str(k_ssh + k_agent + "native_agent = \"/x\"\n");
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().display().starts_with("TOML parse error at line 7, column 1\n"));
  EXPECT_EQ(dup.error().message, "duplicate key `native_agent` in table `agent`");
}

}  // namespace
}  // namespace karvel::manager
