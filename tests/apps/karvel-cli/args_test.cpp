// The command line of karvel-cli: every command's options and values, usage errors and
// their status, help and about texts, and the KEY=VALUE reader.

#include "apps/karvel-cli/args.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace karvel::cli {
namespace {

using Argv = std::vector<std::string>;

// A well-formed UUID in canonical lowercase form, used wherever a command takes an id; id() gives
// its parsed value to compare against.
constexpr const char* k_id = "0190b6c4-5e2a-7c3d-8e4f-0123456789ab";

base::Uuid id() {
  return *base::Uuid::parse(k_id);
}

Invocation parsed(const Argv& argv) {
  // A parse failure is recorded with its status and text, and a default Invocation is returned so
  // that the checks that follow fail visibly instead of dereferencing an error.
  auto got = parse_command_line(argv);
  if (!got) ADD_FAILURE() << "status " << got.error().status << ": " << got.error().text;
  return got ? std::move(*got) : Invocation{};
}

// Checks that an invocation is the command named with the arguments given.
using Check = std::function<void(const Invocation&)>;
// Builds a check that the command name, the socket and the bound arguments all match. The socket
// defaults to the path the parser fills in when --socket is absent, and the arguments must be a
// Bound<A> of exactly the expected type.
template <class A>
Check is(std::string command, A want, std::string socket = "/run/karvel/karveld.sock") {
  return [=](const Invocation& got) {
    EXPECT_EQ(got.command, command);
    EXPECT_EQ(got.context.socket, socket);
    // A null cast means the command bound arguments of another type; ASSERT_NE then returns from
    // this lambda only.
    const auto* bound = dynamic_cast<const Bound<A>*>(got.bound.get());
    ASSERT_NE(bound, nullptr);
    EXPECT_EQ(bound->arguments, want);
  };
}

TEST(CliArgs, EveryCommandWithItsDefaults) {
  struct Case {
    Argv argv;
    Check check;
  };
  const NoArguments none;
  // Only the required positionals are given, so each row pins the parser's defaults: for example,
  // limit 50 and the audit database path for audit list, timeout 120 and category Sudo for
  // request, ttl 600 and name phone for pair device, and port 22 for ssh add.
  const Case cases[] = {
      {{"status"}, is("status", none)},
      {{"inbox"}, is("inbox", none)},
      {{"host"}, is("host", none)},
      {{"approve", k_id}, is("approve", Approve{id()})},
      {{"deny", k_id}, is("deny", Deny{id()})},
      {{"cancel", k_id}, is("cancel", Cancel{id(), std::nullopt, false})},
      {{"list"}, is("list", List{false})},
      {{"audit", "list"},
       is("audit list", AuditList{std::nullopt, std::nullopt, 50, "/var/lib/karvel/audit.db"})},
      {{"audit", "show", k_id}, is("audit show", AuditShow{id(), "/var/lib/karvel/audit.db"})},
      {{"audit", "export"},
       is("audit export", AuditExport{"csv", std::nullopt, "/var/lib/karvel/audit.db"})},
      {{"policy", "test", "Sudo"}, is("policy test", PolicyTest{"Sudo", {}})},
      {{"request", "--title", "t"}, is("request", Request{"Sudo", "t", "", 120, false})},
      {{"reload"}, is("reload", none)},
      {{"pair", "device"},
       is("pair device", PairDevice{"/etc/karvel/karveld.toml", "phone", 600, std::nullopt,
                                    std::nullopt, false, std::nullopt})},
      {{"pair", "walletconnect"}, is("pair walletconnect", none)},
      {{"keys", "export-ssh", k_id},
       is("keys export-ssh", KeysExportSsh{id(), "/var/lib/karvel/audit.db"})},
      {{"keys", "list"}, is("keys list", KeysList{std::nullopt, "/var/lib/karvel/audit.db"})},
      {{"keys", "revoke", k_id}, is("keys revoke", KeysRevoke{id()})},
      {{"ssh", "add", "ops@db1"},
       is("ssh add", SshAdd{"ops@db1", std::nullopt, 22, std::nullopt, "/var/lib/karvel/audit.db",
                            std::nullopt})},
      {{"fido2", "enroll"},
       is("fido2 enroll", Fido2Enroll{"/etc/karvel/fido2-credentials.json", std::nullopt})},
  };
  for (const auto& c : cases) {
    // The trace names only the first word, so rows of one group share a label.
    SCOPED_TRACE(c.argv.front());
    c.check(parsed(c.argv));
  }
}

TEST(CliArgs, EveryOptionGiven) {
  struct Case {
    Argv argv;
    Check check;
  };
  // Options come in both the separate and the = form, before and after positionals. Repeated --ctx
  // entries keep their order, the duplicate key a included. The edge values 0, 65535 (the u16
  // maximum) and 18446744073709551615 (the u64 maximum) are accepted.
  const Case cases[] = {
      {{"cancel", "--reason", "stale", k_id, "--own"}, is("cancel", Cancel{id(), "stale", true})},
      {{"list", "--pending"}, is("list", List{true})},
      {{"audit", "list", "--category", "Sudo", "--since=2026-01-01", "--limit", "0", "--db-path",
        "/tmp/a.db"},
       is("audit list", AuditList{"Sudo", "2026-01-01", 0, "/tmp/a.db"})},
      {{"audit", "export", "--format", "json", "--since", "1h", "--db-path", "d"},
       is("audit export", AuditExport{"json", "1h", "d"})},
      {{"policy", "test", "--ctx", "a=1", "Sudo", "--ctx=b=2", "--ctx", "a=3"},
       is("policy test", PolicyTest{"Sudo", {"a=1", "b=2", "a=3"}})},
      {{"request", "--category", "Manual", "--title", "T", "--body", "B", "--timeout", "0",
        "--wait-until-decided"},
       is("request", Request{"Manual", "T", "B", 0, true})},
      {{"pair", "device", "--config", "c.toml", "--name", "tab", "--ttl", "18446744073709551615",
        "--db-path", "x.db", "--url", "https://h", "--no-qr", "--link-host", "l.example"},
       is("pair device", PairDevice{"c.toml", "tab", 18446744073709551615u, "x.db", "https://h",
                                    true, "l.example"})},
      {{"keys", "list", "--device", k_id, "--db-path", "k.db"},
       is("keys list", KeysList{id(), "k.db"})},
      {{"ssh", "add", "ops@db1.example", "--name", "db1", "--port", "65535", "--key", k_id,
        "--db-path", "k.db", "--manager-socket", "/run/m.sock"},
       is("ssh add", SshAdd{"ops@db1.example", "db1", 65535, id(), "k.db", "/run/m.sock"})},
      {{"fido2", "enroll", "--credentials-path", "c.json", "--user", "alice"},
       is("fido2 enroll", Fido2Enroll{"c.json", "alice"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv.front());
    c.check(parsed(c.argv));
  }
}

TEST(CliArgs, SocketBelongsToTheRoot) {
  // --socket is a root option: it counts only before the command, in either form, and its value is
  // kept as given, @ included.
  is("status", NoArguments{}, "/tmp/k.sock")(parsed({"--socket", "/tmp/k.sock", "status"}));
  is("inbox", NoArguments{}, "@abstract")(parsed({"--socket=@abstract", "inbox"}));
  // Given after the command, it is a usage error with status 2.
  auto after = parse_command_line(Argv{"status", "--socket", "/tmp/k.sock"});
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().status, 2);
}

TEST(CliArgs, UuidForms) {
  // Upper case, missing hyphens, braces and the urn:uuid: prefix all parse to the same id as the
  // canonical form.
  for (const char* form :
       {"0190b6c4-5e2a-7c3d-8e4f-0123456789ab", "0190B6C4-5E2A-7C3D-8E4F-0123456789AB",
        "0190b6c45e2a7c3d8e4f0123456789ab", "{0190b6c4-5e2a-7c3d-8e4f-0123456789ab}",
        "urn:uuid:0190b6c4-5e2a-7c3d-8e4f-0123456789ab"}) {
    SCOPED_TRACE(form);
    is("approve", Approve{id()})(parsed({"approve", form}));
  }
}

// Each row of the table is a command of the parser, with its about text as its help's first
// line, and a group row takes a subcommand.
TEST(CliArgs, EveryRowOfTheTableIsACommand) {
  // command_table() drives this check, so a row added to the table is tested without a new case
  // here.
  for (const CommandRow& row : command_table()) {
    SCOPED_TRACE(row.name);
    Argv argv{"help"};
    // Splits the row name at spaces into help's arguments. For "audit list", at 0 finds end 5 and
    // takes audit; then at 6 finds no space, so end becomes the size 10 and list is taken; then at
    // 11 ends the loop.
    for (std::size_t at = 0, end = 0; at <= row.name.size(); at = end + 1) {
      end = std::min(row.name.find(' ', at), row.name.size());
      argv.emplace_back(row.name.substr(at, end - at));
    }
    auto help = parse_command_line(argv);
    // Help arrives as an error value with status 0, its text led by the row's about line.
    ASSERT_FALSE(help);
    EXPECT_EQ(help.error().status, 0);
    EXPECT_TRUE(help.error().text.starts_with(std::string(row.about) + "\n")) << help.error().text;
    // A row with no bind is a group. Run bare, it must fail with status 2 and print the very text
    // its help gives.
    if (row.bind == nullptr) {
      auto bare = parse_command_line(Argv(argv.begin() + 1, argv.end()));
      ASSERT_FALSE(bare);
      EXPECT_EQ(bare.error().status, 2);
      EXPECT_EQ(bare.error().text, help.error().text);
    }
  }
}

// Every usage error ends with status 2 and names the problem on a usage line.
TEST(CliArgs, UsageErrors) {
  struct Case {
    std::string name;
    Argv argv;
    std::string text;
  };
  // Each text is a fragment that the message must contain. Number options accept plain decimal
  // digits only, so signs, hex, blanks and empty values are rejected, with the value quoted in the
  // message. 4294967296, 65536 and 18446744073709551616 are each one past the u32, u16 and u64
  // maximum.
  const Case cases[] = {
      {"id not a UUID", {"approve", "not-a-uuid"}, "expected a UUID"},
      {"id one digit short", {"approve", "0190b6c4-5e2a-7c3d-8e4f-0123456789a"}, "expected a UUID"},
      {"id missing", {"approve"}, "request_id"},
      {"option not a UUID", {"keys", "list", "--device", "x"}, "expected a UUID"},
      {"required option missing", {"request"}, "--title"},
      {"timeout above u32", {"request", "--title", "t", "--timeout", "4294967296"}, "4294967296"},
      {"timeout negative", {"request", "--title", "t", "--timeout", "-1"}, "'-1'"},
      {"timeout with plus sign", {"request", "--title", "t", "--timeout", "+5"}, "'+5'"},
      {"timeout in hex", {"request", "--title", "t", "--timeout", "0x10"}, "'0x10'"},
      {"timeout with blank", {"request", "--title", "t", "--timeout", " 5"}, "' 5'"},
      {"timeout empty", {"request", "--title", "t", "--timeout", ""}, "''"},
      {"port above u16", {"ssh", "add", "a@b", "--port", "65536"}, "65536"},
      {"ttl above u64",
       {"pair", "device", "--ttl", "18446744073709551616"},
       "18446744073709551616"},
      {"option twice", {"audit", "list", "--limit", "1", "--limit", "2"}, "--limit"},
      {"required option twice", {"request", "--title", "a", "--title", "b"}, "--title"},
      {"flag twice", {"list", "--pending", "--pending"}, "--pending"},
      {"flag with value", {"list", "--pending=true"}, "a flag takes no value"},
      {"unknown command", {"frobnicate"}, "unrecognized subcommand 'frobnicate'"},
      {"extra argument", {"status", "extra"}, "argument was not expected: extra"},
      {"extra arguments in order", {"status", "a", "b", "c"}, "arguments were not expected: a b c"},
      {"root option after the command", {"status", "--socket", "/x"}, "expected: --socket /x"},
      {"no command", {"--socket", "/x"}, "A subcommand is required"},
      {"unknown subcommand", {"audit", "frob"}, "unrecognized subcommand 'frob'"},
      {"unknown short option", {"-s", "x", "status"}, "-s"},
      {"help for unknown subcommand", {"help", "audit", "nope"}, "unknown subcommand: nope"},
      {"argument not UTF-8", {"status", std::string("\xff")}, "invalid UTF-8"},
  };
  // An ASSERT failure returns from the whole test, so the rows after the first one that parses go
  // unchecked.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_command_line(c.argv);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().status, 2);
    EXPECT_NE(got.error().text.find(c.text), std::string::npos) << got.error().text;
    // Every usage error starts with "error: " and carries a usage line, whatever its fragment.
    EXPECT_TRUE(got.error().text.starts_with("error: ")) << got.error().text;
    EXPECT_NE(got.error().text.find("Usage: karvel-cli"), std::string::npos) << got.error().text;
  }
}

// The root and the groups given no argument print their help as an error.
TEST(CliArgs, BareGroupsPrintTheirHelpAsAnError) {
  struct Case {
    std::string name;
    Argv argv;
    std::string text;
  };
  // The root with no arguments, a bare group, and a group after a root option each print the usage
  // of their own level.
  const Case cases[] = {
      {"root", {}, "Usage: karvel-cli [OPTIONS] SUBCOMMAND"},
      {"audit", {"audit"}, "Usage: karvel-cli audit [OPTIONS] SUBCOMMAND"},
      {"keys after a root option", {"--socket", "/x", "keys"}, "Usage: karvel-cli keys"},
      {"fido2", {"fido2"}, "Usage: karvel-cli fido2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_command_line(c.argv);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().status, 2);
    EXPECT_NE(got.error().text.find(c.text), std::string::npos) << got.error().text;
    // The status is 2, as for a usage error, but the text has no "error:" prefix, which tells the
    // two apart.
    EXPECT_EQ(got.error().text.find("error:"), std::string::npos) << got.error().text;
  }
}

TEST(CliArgs, HelpTexts) {
  struct Case {
    std::string name;
    Argv argv;
    std::vector<std::string> texts;
  };
  // -h, --help, the help command and group-level help all reach the same texts, including defaults
  // shown as NAME=value and the option descriptions.
  const Case cases[] = {
      {"root --help",
       {"--help"},
       {"karvel CLI client", "--socket SOCKET=/run/karvel/karveld.sock",
        "Path to the karveld Unix socket", "Show daemon health and pending sessions",
        "Native FIDO2 broker-factor operations (enrollment)"}},
      {"root -h", {"-h"}, {"karvel CLI client"}},
      {"help command", {"help"}, {"karvel CLI client"}},
      {"help for a subcommand",
       {"help", "audit", "list"},
       {"Query the audit log", "--limit LIMIT=50"}},
      {"group help", {"audit", "help", "export"}, {"Export audit log", "--format FORMAT=csv"}},
      {"subcommand --help", {"audit", "list", "--help"}, {"Path to the audit SQLite database"}},
      {"cancel -h",
       {"cancel", "-h"},
       {"Cancel a pending request (admin)", "REQUEST_ID", "Optional reason for cancellation",
        "Withdraw a request created by your uid, including after daemon restart"}},
      {"help request",
       {"help", "request"},
       {"Useful for testing the phone approval path end-to-end without PAM",
        "--timeout TIMEOUT=120", "--category CATEGORY=Sudo",
        "Seconds before the daemon auto-denies"}},
      {"policy test --help",
       {"policy", "test", "--help"},
       {"Test a request against the configured policy rules", "--ctx KEY=VALUE",
        "Category to test (SshSigning, SshAuth, Sudo, CryptoSign, AgentTool, Manual)"}},
      {"pair device --help",
       {"pair", "device", "--help"},
       {"--ttl TTL=600", "--name NAME=phone", "the deep link and its QR are enough to pair"}},
      {"keys --help",
       {"keys", "--help"},
       {"Signing-key directory operations (key-directory MVP)", "export-ssh"}},
      {"ssh add --help", {"ssh", "add", "--help"}, {"--port PORT=22", "The server, as USER@HOST"}},
      {"fido2 enroll --help",
       {"fido2", "enroll", "--help"},
       {"rp \"karvel-local\"", "CREDENTIALS_PATH=/etc/karvel/fido2-credentials.json"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_command_line(c.argv);
    ASSERT_FALSE(got);
    // Asking for help succeeds: the status is 0 even though the text comes back as an error value.
    EXPECT_EQ(got.error().status, 0);
    for (const auto& text : c.texts) {
      EXPECT_NE(got.error().text.find(text), std::string::npos) << text << "\n" << got.error().text;
    }
  }
  // Commands are listed in their declared order.
  const std::string root = parse_command_line(Argv{"--help"}).error().text;
  // Each name is searched from where the previous one was found, with two spaces before it and one
  // after, so a name out of declared order is not found.
  std::size_t at = 0;
  for (const char* name : {"status", "inbox", "host", "approve", "deny", "cancel", "list", "audit",
                           "policy", "request", "reload", "pair", "keys", "ssh", "fido2"}) {
    const std::size_t found = root.find(std::string("  ") + name + " ", at);
    ASSERT_NE(found, std::string::npos) << name;
    at = found;
  }
  // There is no --version option, so it is a usage error.
  EXPECT_EQ(parse_command_line(Argv{"--version"}).error().status, 2);
}

TEST(CliArgs, ContextPairs) {
  struct Case {
    std::string name, entry, key, value;
  };
  // Only the first equals sign splits, so the value may hold more; an empty key or value and
  // surrounding blanks are kept as given.
  const Case cases[] = {
      {"plain", "a=1", "a", "1"},   {"split at the first equals sign", "a=b=c", "a", "b=c"},
      {"empty key", "=v", "", "v"}, {"empty value", "key=", "key", ""},
      {"both empty", "=", "", ""},  {"blanks kept", " k = v ", " k ", " v "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_context_pairs(c.entry);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, c.key);
    EXPECT_EQ(got->second, c.value);
  }
  auto bad = parse_context_pairs("no \"equals\"");
  ASSERT_FALSE(bad);
  // An entry without an equals sign fails with a message that quotes it and escapes its inner
  // quotes.
  EXPECT_EQ(bad.error(), R"(context entry "no \"equals\"" must be KEY=VALUE)");
}

}  // namespace
}  // namespace karvel::cli
