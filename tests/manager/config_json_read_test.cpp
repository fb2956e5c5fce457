// The configuration records read from JSON: object and array forms at every depth, the
// kinds and ranges each field accepts, the Mode forms, and the exact error texts.

#include <gtest/gtest.h>

#include <string>

#include "base/json_parse.hpp"
#include "base/json_record.hpp"
#include "manager/config_records.hpp"

namespace karvel::manager {
namespace {

// Tests base::json_read for the configuration records through two helpers: outcome<T> parses text
// and returns "ok" or the error's text, and read<T> returns the decoded value for equality checks.
// A table pins the exact messages for wrong kinds, missing and misnamed fields, numeric ranges,
// maps and lists, array-form lengths and the Mode variants, and outcome checks that no record
// error carries a position. Further cases show that array forms fill a missing tail with defaults,
// that object and array forms mix at every depth with maps ordered by name, and that what
// serialize_json writes reads back equal.
base::JsonValue parse(std::string_view text) {
  auto v = base::parse_json(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : base::JsonValue();
}

// "ok" when the text reads as T, else the error text.
template <class T>
std::string outcome(std::string_view text) {
  // Parses first, so every failure seen here comes from reading the record, not from JSON syntax.
  auto r = base::json_read<T>(parse(text));
  if (!r) {
    // A record error must carry no position; only its text is compared.
    EXPECT_FALSE(r.error().has_position()) << text;
    return r.error().to_string();
  }
  return "ok";
}

template <class T>
T read(std::string_view text) {
  auto r = base::json_read<T>(parse(text));
  EXPECT_TRUE(r) << text << ": " << r.error().to_string();
  // On failure a default T is returned, so the equality check that follows fails instead of using
  // an empty result.
  return r ? std::move(*r) : T{};
}

// The three required AgentSettings paths. agent_with appends one member after them, so each case
// tests a single field with the required ones present.
const std::string k_paths = R"("socket_path":"/a","management_socket":"/m","native_agent":"/n")";

std::string agent_with(std::string_view member) {
  return "{" + k_paths + "," + std::string(member) + "}";
}

struct Case {
  // A plain function pointer, so one table can hold outcome<T> for different record types.
  std::string (*reader)(std::string_view);
  std::string text;
  std::string want;
};

TEST(ConfigJsonRead, ErrorsAndAcceptedEdges) {
  // Message shapes: "invalid type" when the JSON kind is wrong, "invalid value" when the kind fits
  // but the number is out of range (-1 for u64, 70000 for u16, 4294967296 for u32), "invalid
  // length" for array forms. Members are read in text order, so ssh_agent {} fails on socket_path
  // before agent 5 is reached. In a 16-element AgentSettings array the bad seventh element is
  // reported before the excess length, so elements are read before the count is checked.
  const Case cases[] = {
      // Records of the wrong kind, and the object form's missing fields.
      {outcome<UnifiedConfig>, "null", "invalid type: null, expected struct UnifiedConfig"},
      {outcome<UnifiedConfig>, "{}", "missing field `agent`"},
      {outcome<UnifiedConfig>, R"({"agent":{},"ssh_agent":{}})", "missing field `socket_path`"},
      {outcome<UnifiedConfig>, R"({"ssh_agent":{},"agent":5})",
       "missing field `socket_path`"},  // the first member in the text fails first
      {outcome<UnifiedConfig>, R"({"agent":5,"ssh_agent":{}})",
       "invalid type: integer `5`, expected struct AgentSettings"},
      {outcome<DestinationConfig>, "{}", "missing field `host_pubkey`"},
      {outcome<PhoneDestination>, "null", "invalid type: null, expected struct PhoneDestination"},
      {outcome<PhoneDestination>,
       R"({"label":"a","host":"h","port":22,"user":"u","host_public_key":"k","key_public_key":"p"})",
       "missing field `key_label`"},
      {outcome<PhoneDestination>,
       R"({"label":"a","host":"h","port":null,"user":"u","host_public_key":"k","key_public_key":"p","key_label":"l"})",
       "invalid type: null, expected u16"},
      // A bad member ends the reading even when a required field is missing too.
      {outcome<AgentSettings>, R"({"stagger_ms":"x"})", "invalid type: string \"x\", expected u64"},
      // Member names match exactly; anything else is skipped unread.
      {outcome<AgentSettings>,
       R"({"Socket_path":"/a","management_socket":"/m","native_agent":"/n"})",
       "missing field `socket_path`"},
      {outcome<AgentSettings>,
       R"({"socket_path ":"/a","management_socket":"/m","native_agent":"/n"})",
       "missing field `socket_path`"},
      {outcome<Config>, R"({"socket-path":"/s"})", "missing field `socket_path`"},
      {outcome<AgentSettings>, agent_with(R"("extra":{"deep":[[[{"x":null}]]],"n":1.5})"), "ok"},
      // Numbers: range, sign, and floating point even when whole.
      {outcome<AgentSettings>, agent_with(R"("stagger_ms":1500.0)"),
       "invalid type: floating point `1500.0`, expected u64"},
      {outcome<AgentSettings>, agent_with(R"("stagger_ms":-1)"),
       "invalid value: integer `-1`, expected u64"},
      {outcome<AgentSettings>, agent_with(R"("stagger_ms":18446744073709551615)"), "ok"},
      {outcome<AgentSettings>, agent_with(R"("attempt_timeout_secs":true)"),
       "invalid type: boolean `true`, expected u64"},
      {outcome<HostAddress>, R"({"hostname":"h","port":70000})",
       "invalid value: integer `70000`, expected u16"},
      {outcome<HostAddress>, R"({"hostname":"h","port":65535})", "ok"},
      {outcome<Config>, R"({"socket_path":"/s","remote_sign_timeout_secs":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {outcome<Config>, R"({"socket_path":"/s","remote_sign_timeout_secs":4294967295})", "ok"},
      // Maps, lists, null.
      {outcome<AgentSettings>, agent_with(R"("remote_grants":[])"),
       "invalid type: sequence, expected a map"},
      {outcome<AgentSettings>, agent_with(R"("remote_grants":{"k":null})"),
       "invalid type: null, expected a sequence"},
      {outcome<AgentSettings>, agent_with(R"("remote_grants":{"k":["a",1]})"),
       "invalid type: integer `1`, expected a string"},
      {outcome<AgentSettings>, agent_with(R"("host_addresses":{"a":{}})"),
       "missing field `hostname`"},
      {outcome<AgentSettings>, agent_with(R"("ssh_hosts":null)"),
       "invalid type: null, expected a sequence"},
      {outcome<AgentSettings>, agent_with(R"("client_fragment":7)"),
       "invalid type: integer `7`, expected path string"},
      {outcome<AgentSettings>, agent_with(R"("pause_remote":"yes")"),
       "invalid type: string \"yes\", expected a boolean"},
      {outcome<AgentSettings>, agent_with(R"("preference":"whatever")"), "ok"},
      {outcome<Config>, R"({"socket_path":"/s","karveld_socket":null})",
       "invalid type: null, expected a string"},
      {outcome<Config>, R"({"socket_path":"/s","standalone_keys":["/k",{}]})",
       "invalid type: map, expected path string"},
      // Array forms: lengths, required positions, extra elements after a good read.
      {outcome<HostAddress>, "[]", "invalid length 0, expected struct HostAddress with 3 elements"},
      {outcome<HostAddress>, R"(["h",1,"u","x"])",
       "invalid length 4, expected fewer elements in array"},
      {outcome<AgentSettings>, R"(["/a","/m"])",
       "invalid length 2, expected struct AgentSettings with 15 elements"},
      {outcome<AgentSettings>, R"(["/a","/m","/n",[],[],null,5,[],[],{},"p",false,1,2,{},"extra"])",
       "invalid type: integer `5`, expected a sequence"},
      {outcome<AgentSettings>,
       R"(["/a","/m","/n",[],[],null,[],[],[],{},"p",false,1,2,{},"extra"])",
       "invalid length 16, expected fewer elements in array"},
      {outcome<Config>, R"(["/s"])", "invalid length 1, expected struct Config with 14 elements"},
      {outcome<UnifiedConfig>, "[]",
       "invalid length 0, expected struct UnifiedConfig with 2 elements"},
      {outcome<UnifiedConfig>, R"([["/a","/m","/n"],["/s",null],3])",
       "invalid length 3, expected fewer elements in array"},
      {outcome<UnifiedConfig>, R"([["/a","/m","/n"],["/s"],3])",
       "invalid length 1, expected struct Config with 14 elements"},
      {outcome<PhoneDestination>, R"(["a","h",22,"u","k","p"])",
       "invalid length 6, expected struct PhoneDestination with 7 elements"},
      {outcome<DestinationConfig>, R"(["k","u"])",
       "invalid length 2, expected struct DestinationConfig with 3 elements"},
      {outcome<CommandProvider>, R"(["id","key"])",
       "invalid length 2, expected struct CommandProvider with 4 elements"},
      {outcome<RemoteKeyConfig>, "[]",
       "invalid length 0, expected struct RemoteKeyConfig with 2 elements"},
      {outcome<Credential>, R"(["k",["phone"],"parallel",null,null,true,1])",
       "invalid length 7, expected fewer elements in array"},
      // Mode, in both forms.
      {outcome<Credential>, R"({"fingerprint":"k","providers":[],"mode":"parallel"})", "ok"},
      {outcome<Credential>, R"({"fingerprint":"k","providers":[],"mode":{"parallel":null}})", "ok"},
      {outcome<Credential>, R"({"fingerprint":"k","providers":[],"mode":"Parallel"})",
       "unknown variant `Parallel`, expected one of `sequence`, `parallel`, `staggered`"},
      {outcome<Credential>, R"({"fingerprint":"k","providers":[],"mode":" parallel"})",
       "unknown variant ` parallel`, expected one of `sequence`, `parallel`, `staggered`"},
      {outcome<Credential>, R"({"fingerprint":"k","providers":[],"mode":{"parallel":{}}})",
       "invalid type: map, expected unit"},
      {outcome<Credential>, R"({"fingerprint":"k","providers":[],"mode":{"Bogus":{}}})",
       "unknown variant `Bogus`, expected one of `sequence`, `parallel`, `staggered`"},
      {outcome<Credential>, R"({"fingerprint":"k","providers":[],"mode":{}})",
       "invalid value: map, expected map with a single key"},
      {outcome<Credential>,
       R"({"fingerprint":"k","providers":[],"mode":{"parallel":null,"sequence":null}})",
       "invalid value: map, expected map with a single key"},
      {outcome<Credential>, R"({"fingerprint":"k","providers":[],"mode":1})",
       "invalid type: integer `1`, expected string or map"},
      {outcome<Credential>, R"({"fingerprint":"k","providers":[],"mode":null})",
       "invalid type: null, expected string or map"},
      {outcome<Credential>, R"(["k",[],["parallel"]])",
       "invalid type: sequence, expected string or map"},
  };
  // Traces the input text, so a failing row names itself.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.reader(c.text), c.want);
  }
}

TEST(ConfigJsonRead, ArrayFormsTakeTheDefaultsOfTheMissingTail) {
  // port and user default to empty. A null in either form is the same as leaving the member out.
  HostAddress host{"h", {}, {}};
  EXPECT_EQ(read<HostAddress>(R"(["h"])"), host);
  EXPECT_EQ(read<HostAddress>(R"(["h",null,null])"), host);
  EXPECT_EQ(read<HostAddress>(R"({"hostname":"h","port":null})"), host);

  // Only the three leading elements are given; the other twelve AgentSettings fields keep their
  // defaults, matching the object form with only the paths.
  AgentSettings agent = read<AgentSettings>(R"(["/a","/m","/n"])");
  AgentSettings want;
  want.socket_path = "/a";
  want.management_socket = "/m";
  want.native_agent = "/n";
  EXPECT_EQ(agent, want);
  EXPECT_EQ(read<AgentSettings>("{" + k_paths + "}"), want);

  // A null in the array form takes the default, here the socket path, even though the object form
  // refuses a null karveld_socket, as the table shows.
  Config config = read<Config>(R"(["/s",null])");
  EXPECT_EQ(config.karveld_socket, "/run/karvel/karveld.sock");
  EXPECT_EQ(config.remote_sign_timeout_secs, 120u);
  EXPECT_FALSE(config.backing_agent);
  EXPECT_EQ(read<Config>(R"({"socket_path":"/s"})"), config);

  // Two elements leave mode at Mode::sequence and the later fields at their defaults.
  EXPECT_EQ(read<Credential>(R"(["k",["phone"]])"),
            (Credential{"k", {"phone"}, Mode::sequence, {}, {}, false}));
  EXPECT_EQ(read<Credential>(R"({"fingerprint":"k","providers":[],"usb_serial":null})"),
            (Credential{"k", {}, Mode::sequence, {}, {}, false}));
  EXPECT_EQ(read<CommandProvider>(R"(["t","key",["/bin/x"]])"),
            (CommandProvider{"t", "key", {"/bin/x"}, false}));
  EXPECT_EQ(read<RemoteKeyConfig>(R"(["ssh-ed25519 A"])"), (RemoteKeyConfig{"ssh-ed25519 A", {}}));
}

TEST(ConfigJsonRead, FormsMixAtEveryDepthAndMapsAreOrderedByName) {
  // ssh_agent is an array whose eighth element is the destination, itself in array form.
  // Credentials mix both forms and use the map form of Mode. Host address "b", written first, is
  // an array of two.
  auto config = UnifiedConfig::from_json_value(
      parse(R"({"ssh_agent":["/s",null,"/k",false,false,false,[],["hk","root","prod"]],)"
            R"("agent":{"socket_path":"/a","management_socket":"/m","native_agent":"/n",)"
            R"("credentials":[["SHA256:x",["native","phone"],{"staggered":null},"1050"],)"
            R"({"fingerprint":"SHA256:y","providers":["phone"],"mode":"parallel"}],)"
            R"("host_addresses":{"b":["10.0.0.2",2222],"a":{"hostname":"10.0.0.1","user":"u"}},)"
            R"("remote_grants":{"SHA256:y":["prod","stage"]}}})"));
  ASSERT_TRUE(config) << config.error().to_string();
  EXPECT_EQ(config->ssh_agent.destination, (DestinationConfig{"hk", "root", "prod"}));
  EXPECT_EQ(config->ssh_agent.karveld_socket, "/k");
  ASSERT_EQ(config->agent.credentials.size(), 2u);
  EXPECT_EQ(config->agent.credentials[0],
            (Credential{"SHA256:x", {"native", "phone"}, Mode::staggered, "1050", {}, false}));
  EXPECT_EQ(config->agent.credentials[1].mode, Mode::parallel);
  ASSERT_EQ(config->agent.host_addresses.size(), 2u);
  // "a" comes first although it was written second, because the map is ordered by name.
  EXPECT_EQ(config->agent.host_addresses.begin()->first, "a");
  EXPECT_EQ(config->agent.host_addresses.at("b"), (HostAddress{"10.0.0.2", 2222, {}}));
  EXPECT_EQ(config->agent.remote_grants.at("SHA256:y"),
            (std::vector<std::string>{"prod", "stage"}));
}

TEST(ConfigJsonRead, WhatTheJsonWriterWritesReadsBackEqual) {
  // The fields cover edge cases: a quote and a line feed in a path, empty strings and an empty map
  // key, the u64 and u32 maxima, a non-ASCII user, and both absent and present optional values.
  UnifiedConfig c;
  AgentSettings& a = c.agent;
  a.socket_path = "/a";
  a.management_socket = "/m";
  a.native_agent = "/n \"q\"\n";
  a.ssh_hosts = {"*.org", ""};
  a.client_fragment = "/f";
  a.credentials = {{"SHA256:k", {"phone", "native"}, Mode::staggered, "1050", "s", true}};
  a.commands = {{"tok", "ssh-ed25519 AAAA", {"/bin/s", "-x"}, true}};
  a.identity_order = {"SHA256:k"};
  a.remote_grants = {{"SHA256:k", {"prod"}}, {"", {}}};
  a.preference = "phone-only";
  a.pause_remote = true;
  a.stagger_ms = 18446744073709551615u;
  a.attempt_timeout_secs = 86400;
  a.host_addresses = {{"zeta", {"z", {}, {}}}, {"alpha", {"a", 65535, "ü"}}};
  Config& s = c.ssh_agent;
  s.socket_path = "/s";
  s.backing_agent = "/b";
  s.destination = DestinationConfig{"ssh-ed25519 H", "u", "prod"};
  s.destinations = {{"ssh-ed25519 H2", "v", "stage"}};
  s.standalone_keys = {"~/k"};
  s.remote_keys = {{"ssh-ed25519 P", {}}, {"ssh-ed25519 Q", "q"}};
  s.remote_sign_timeout_secs = 4294967295u;
  s.wait_until_decided = true;
  s.remote_host_hint = "host";
  // serialize_json can fail, so its error is printed. The value read back must equal c field for
  // field.
  auto json = serialize_json(c);
  ASSERT_TRUE(json) << json.error();
  auto back = UnifiedConfig::from_json_value(std::move(*json));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, c);
}

}  // namespace
}  // namespace karvel::manager
