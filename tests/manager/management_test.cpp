// The management actions as reply lines to request texts: parse errors with positions, the
// action dispatch, and each action's results and refusals.

#include "manager/management.hpp"

#include <gtest/gtest.h>

#include "base/json_parse.hpp"
#include "base/json_write.hpp"
#include "support/ed25519_key.hpp"
#include "support/unified_config.hpp"

namespace karvel::manager {
namespace {

// The fixture's manager and the status comparison both start from this configuration, so the
// expected status can be rebuilt by serializing a fresh call.
UnifiedConfig base_config() {
  return karvel::testing::unreachable_unified_config();
}

// Each test gets its own manager loaded without a history path, so it starts at revision 0 with no
// operations. The helpers wrap management_reply, which answers every request text with one JSON
// line.
class ManagementTest : public ::testing::Test {
 protected:
  // value() assumes the base configuration is accepted; if load_history refused it, the test would
  // stop during setup.
  Manager m = Manager::load_history(base_config(), std::nullopt).value();

  std::string reply(std::string_view request) { return management_reply(request, m); }
  // Builds the exact refusal line by escaping the message with the same compact writer and adding
  // the trailing newline, so replies compare byte for byte.
  std::string error_of(std::string_view request) {
    return R"({"ok":false,"error":)" + base::write_json_compact(std::string(request)) + "}\n";
  }
  // Requires a newline-terminated reply with ok true. If the reply does not parse, it returns a
  // null value, so the caller's comparison fails instead of dereferencing nothing.
  base::JsonValue result_of(std::string_view request) {
    std::string line = reply(request);
    EXPECT_TRUE(line.ends_with("\n"));
    auto v = base::parse_json(line);
    EXPECT_TRUE(v && (*v)["ok"] == true) << request << " -> " << line;
    return v ? (*v)["result"] : base::JsonValue();
  }
  // The instance id as a string, as status shows it and configure must echo it.
  std::string instance() { return m.instance().to_string(); }
};

// Parse errors keep their line and column text. A request that parses but names no known action
// gets one shared refusal, whether the action is wrong in case, not a string, missing, or the
// request is not an object.
TEST_F(ManagementTest, UnreadableAndUnknownRequests) {
  struct Case {
    std::string request;
    std::string error;
  };
  // In the two-object case the first object is 19 characters, so column 21 is the second opening
  // brace after the space. Of the 200 brackets, nesting stops at the 128th.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"\n", "EOF while parsing a value at line 2 column 0"},
      {"status\n", "expected value at line 1 column 1"},
      {R"({"action":"status"} {"action":"status"})"
       "\n",
       "trailing characters at line 1 column 21"},
      {std::string(200, '[') + "\n", "recursion limit exceeded at line 1 column 128"},
      {R"({"action":"Status"})", "Unknown management action"},
      {R"({"action":5})", "Unknown management action"},
      {R"({})", "Unknown management action"},
      {R"(["status"])", "Unknown management action"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    // None of these messages contains a quote or backslash, so plain concatenation gives the
    // escaped line.
    EXPECT_EQ(reply(c.request), R"({"ok":false,"error":")" + c.error + "\"}\n");
  }
}

// Members other than action are ignored. The exact string also fixes the key order: instance,
// revision, config, operations.
TEST_F(ManagementTest, StatusCarriesInstanceRevisionConfigAndOperations) {
  std::string line = reply("{\"action\":\"status\",\"ignored\":[1,2]}\n");
  auto config = serialize_json(base_config()).value();
  EXPECT_EQ(line, R"({"ok":true,"result":{"instance":")" + instance() +
                      R"(","revision":0,"config":)" + base::write_json_compact(config) +
                      R"(,"operations":[]}})"
                      "\n");
}

TEST_F(ManagementTest, Cancel) {
  // Revision 0 matches the fresh manager, so the begin is accepted.
  auto op = m.begin_operation("SHA256:k", "ssh", "u@prod", std::string(64, 'a'), 0);
  ASSERT_TRUE(op);
  std::string id = op->id.to_string();
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string simple = id;
  std::erase(simple, '-');
  // All five spellings (hyphenated, upper case, 32 bare hex digits, braced and urn) name the same
  // operation. Cancel keeps answering true while the operation is still in flight.
  for (const std::string& form : {id, upper, simple, "{" + id + "}", "urn:uuid:" + id}) {
    SCOPED_TRACE(form);
    EXPECT_EQ(result_of(R"({"action":"cancel","id":")" + form + "\"}"),
              base::parse_json(R"({"cancelled":true})").value());
  }
  // Once finished, the operation is no longer in flight, so cancel answers false instead of giving
  // an error.
  m.finish_operation(op->id, "cancelled", "Owned attempts closed");
  EXPECT_EQ(result_of(R"({"action":"cancel","id":")" + id + "\"}"),
            base::parse_json(R"({"cancelled":false})").value());

  struct Case {
    std::string request;
    std::string error;
  };
  // The character position counts from one: in the fourth id the first 'g' is the 34th character.
  // The urn form accepts only the 36-character hyphenated body.
  const Case cases[] = {
      {R"({"action":"cancel"})", "invalid type: null, expected a formatted UUID string"},
      {R"({"action":"cancel","id":7})",
       "invalid type: integer `7`, expected a formatted UUID string"},
      {R"({"action":"cancel","id":"abc"})",
       "UUID parsing failed: invalid length: expected 32 or 36 characters, found 3"},
      {R"({"action":"cancel","id":"0193a1b2-c3d4-7e5f-8a9b-0c1d2e3f4g5h"})",
       "UUID parsing failed: invalid character at 34: expected a hexadecimal digit"},
      {R"({"action":"cancel","id":"urn:uuid:0193a1b2c3d47e5f8a9b0c1d2e3f4a5b"})",
       "UUID parsing failed: invalid length: expected 36 characters, found 32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(reply(c.request), error_of(c.error));
  }
}

// A configure request must carry the current instance, a valid revision and a configuration that
// passes the checks. Every refusal below leaves the revision at 0.
TEST_F(ManagementTest, Configure) {
  auto config = serialize_json(base_config()).value();
  config["agent"]["native_agent"] = "/nonexistent/other.sock";
  const std::string body = base::write_json_compact(config);
  // An empty revision argument leaves the revision member out entirely, and an empty body falls
  // back to the changed configuration.
  auto request = [&](std::string instance, std::string revision, std::string config_body = "") {
    if (config_body.empty()) config_body = body;
    std::string r =
        R"({"action":"configure","instance":)" + instance + R"(,"config":)" + config_body;
    if (!revision.empty()) r += R"(,"revision":)" + revision;
    return r + "}";
  };
  const std::string quoted = "\"" + instance() + "\"";
  // ssh would expand "%d" in the fragment and forward another socket.
  auto expanding = config;
  expanding["agent"]["native_agent"] = "/run/%d/agent.sock";
  // The upper-cased instance is refused, so instance matching is exact rather than
  // case-insensitive the way cancel's UUID parsing is.
  std::string upper = quoted;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  struct Case {
    std::string request;
    std::string error;
  };
  // The revision must be a non-negative whole JSON number. The values -1, 1.5, 0.0 and "3" are all
  // reported as missing, while a well-formed but stale 1 gets its own message.
  const Case cases[] = {
      {request("null", "0"), "Manager restarted; refresh the policy preview"},
      {request(upper, "0"), "Manager restarted; refresh the policy preview"},
      {request(quoted, ""), "Policy revision required"},
      {request(quoted, "-1"), "Policy revision required"},
      {request(quoted, "1.5"), "Policy revision required"},
      {request(quoted, "0.0"), "Policy revision required"},
      {request(quoted, "\"3\""), "Policy revision required"},
      {request(quoted, "1"), "Policy changed; refresh the preview before applying"},
      {request(quoted, "0", base::write_json_compact(expanding)),
       "Native agent path must not contain quotes, backslashes, '%' or '$'"},
      {R"({"action":"configure","revision":0,"instance":)" + quoted + "}",
       "invalid type: null, expected struct UnifiedConfig"},
      {R"({"action":"configure","revision":0,"instance":)" + quoted + R"(,"config":{}})",
       "missing field `agent`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(reply(c.request), error_of(c.error));
  }
  // A partially applied refusal would show here as a revision above 0.
  EXPECT_EQ(m.revision(), 0u);

  // A repeated member counts with its last value; the result is the status after the change.
  std::string twice = R"({"action":"configure","config":5,"revision":0,"instance":)" + quoted +
                      R"(,"config":)" + body + "}";
  // The first config member, 5, would fail as a struct, so success shows the later body was used.
  // The revision steps from 0 to 1.
  base::JsonValue status = result_of(twice);
  EXPECT_EQ(status["revision"], 1u);
  EXPECT_EQ(status["config"], config);
  EXPECT_EQ(m.config().agent.native_agent, "/nonexistent/other.sock");
}

// Add and remove each move the revision by one. Adding records both a pin and the host address
// under the label, and removal takes both away again.
TEST_F(ManagementTest, AddAndRemoveDestination) {
  const testing::TestKey phone(0x31), host(0x32);
  base::JsonValue destination = {{"label", "prod"},
                                 {"host", "10.0.0.5"},
                                 {"port", 22u},
                                 {"user", "deploy"},
                                 {"host_public_key", host.line()},
                                 {"key_public_key", phone.line()},
                                 {"key_label", "phone"}};
  base::JsonValue add = {{"action", "add_destination"}, {"destination", destination}};
  // A missing destination and a missing member are both refused by the struct parser before any
  // checks run.
  EXPECT_EQ(reply(R"({"action":"add_destination"})"),
            error_of("invalid type: null, expected struct PhoneDestination"));
  base::JsonValue partial = add;
  partial["destination"].erase("key_label");
  EXPECT_EQ(reply(base::write_json_compact(partial)), error_of("missing field `key_label`"));
  base::JsonValue bad = add;
  bad["destination"]["user"] = "-root";
  EXPECT_EQ(reply(base::write_json_compact(bad)),
            error_of("Server name, address or login user is not valid"));
  base::JsonValue bad_host = add;
  bad_host["destination"]["host_public_key"] = "ssh-ed25519 AAAA";
  // The three refused adds above left the revision unchanged.
  EXPECT_EQ(m.revision(), 0u);

  // A successful add replies with just the label.
  EXPECT_EQ(reply(base::write_json_compact(add)),
            "{\"ok\":true,\"result\":{\"label\":\"prod\"}}\n");
  EXPECT_EQ(m.revision(), 1u);
  EXPECT_EQ(m.config().ssh_agent.destinations.size(), 1u);
  EXPECT_EQ(m.config().agent.host_addresses.at("prod"), (HostAddress{"10.0.0.5", {}, "deploy"}));
  // A host key that is no pin is refused by the configuration checks.
  EXPECT_NE(reply(base::write_json_compact(bad_host)).find(R"("ok":false)"), std::string::npos);
  // The refused host key did not count as a change either.
  EXPECT_EQ(m.revision(), 1u);

  // Removal needs a string label and a string user; a non-string user is reported as missing. A
  // label and user pair with no match is "No such server".
  EXPECT_EQ(reply(R"({"action":"remove_destination","user":"deploy"})"),
            error_of("Server name required"));
  EXPECT_EQ(reply(R"({"action":"remove_destination","label":"prod","user":5})"),
            error_of("Login user required"));
  EXPECT_EQ(reply(R"({"action":"remove_destination","label":"prod","user":"root"})"),
            error_of("No such server"));
  EXPECT_EQ(reply(R"({"action":"remove_destination","label":"prod","user":"deploy"})"),
            "{\"ok\":true,\"result\":{\"label\":\"prod\"}}\n");
  EXPECT_EQ(m.revision(), 2u);
  // After removal the configuration equals the base again, host address included.
  EXPECT_EQ(m.config(), base_config());
}

}  // namespace
}  // namespace karvel::manager
