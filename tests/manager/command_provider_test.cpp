// Command providers run as real shell scripts written by the tests (absolute paths): the
// request line, the reply rules, the exit status, the output cap, the grant check, and the
// process group killed on every way out.

#include "manager/command_provider.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "crypto/sha.hpp"
#include "provider_fixture.hpp"

namespace karvel::manager {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// A directory for one test's scripts and the files they leave behind.
class Scripts {
 public:
  // Tests the command provider by writing real /bin/sh scripts into a temporary directory and
  // running sign attempts through them. SIGPIPE is ignored whenever a Scripts is made, so writing
  // to a child that closed its input fails instead of killing the test process. run() builds a
  // configuration whose "token" command is the script, wraps the request in a SignAttempt and
  // drives run_command_attempt to an AttemptResult; judge_command_reply is also called directly on
  // reply text. The cases cover the request line the child reads, how the decision, signature,
  // exit status and size decide the result, remote grants that need a verified destination
  // binding, start failures, and the killing of the provider's process group whether it exits,
  // hangs or is abandoned.
  Scripts() { ignore_sigpipe(); }
  // Writes an executable /bin/sh script with the body; gives its absolute path.
  std::string write(const std::string& name, const std::string& body) {
    const fs::path path = m_dir.path() / name;
    {
      // The inner block closes the stream before the permissions change, so the script is complete
      // on disk before anything runs it.
      std::ofstream out(path, std::ios::binary);
      out << "#!/bin/sh\n" << body << "\n";
    }
    // owner_all replaces every permission bit, leaving 0700, so the owner can execute the script.
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
  }
  fs::path path(const std::string& name) const { return m_dir.path() / name; }
  // Single quotes stop the shell from splitting or expanding the path when it is pasted into a
  // script body.
  std::string quoted(const std::string& name) const { return "'" + path(name).string() + "'"; }

 private:
  // The TempDir is removed together with the Scripts object, so each case's scripts and output
  // files go at once.
  TempDir m_dir;
};

const Key k_key{0x21};

// Adds a single command provider for k_key to the base configuration. run() asks for the id
// "token", so a different id leaves no matching provider.
UnifiedConfig config_with(std::vector<std::string> command, std::string id = "token") {
  UnifiedConfig config = base_config();
  config.agent.commands.push_back({std::move(id), k_key.line(), std::move(command), true});
  return config;
}

AttemptResult run(const std::string& program, sshagent::SignRequest request,
                  Bytes session_bind = {}, UnifiedConfig config = {}) {
  // An empty command list means no configuration was passed. The default one runs the program
  // alone, with no arguments.
  if (config.agent.commands.empty()) config = config_with({program});
  SignAttempt attempt =
      attempt_for(std::move(config), "token", std::move(request), std::move(session_bind));
  return run_attempt([&] { return run_command_attempt(std::move(attempt)); });
}

// A script body that prints text (given to printf as an argument, never as its format).
std::string prints(const std::string& text, int status = 0) {
  // cat first drains stdin, so the request write completes before the reply is printed. The text
  // is printf's argument inside single quotes, so % and backslashes print literally.
  return "cat >/dev/null\nprintf '%s' '" + text + "'\nexit " + std::to_string(status);
}

std::string signature_json(ByteView answer, std::string decision = "") {
  std::string json = "{";
  // The decision member comes first when given; an empty decision leaves the member out entirely.
  if (!decision.empty()) json += "\"decision\":\"" + decision + "\",";
  return json + "\"signature\":\"" + base::base64_encode(answer) + "\"}";
}

TEST(CommandRequest, TheChildReadsOneCompactLineWithTheKeysInOrder) {
  Scripts scripts;
  const std::string program = scripts.write(
      "provider", "cat > " + scripts.quoted("request") + "\n" + prints("{\"decision\":\"deny\"}"));
  const Bytes data = base::to_bytes("to be signed");
  const AttemptResult result = run(program, sign_request(k_key, data, 7));
  // The script saves its input and then replies deny, so the attempt ends Rejected.
  EXPECT_EQ(result, Rejected);

  const std::string expected =
      R"({"version":1,"operation_id":"01890a5d-ac96-774b-bcce-b302099a8057",)"
      R"("fingerprint":")" +
      k_key.fingerprint() + R"(",)" + R"("key_blob":")" + base::base64_encode(k_key.blob()) +
      R"(",)" + R"("data":"dG8gYmUgc2lnbmVk","flags":7})" + "\n";
  // The child read exactly one line ending in a line feed, with no spaces and the members in the
  // order version, operation_id, fingerprint, key_blob, data, flags; the data bytes are base64 and
  // the flags are the 7 passed in.
  EXPECT_EQ(read_file(scripts.path("request")), expected);
  // command_request_line, given that operation id and request, returns the same bytes the child
  // received.
  EXPECT_EQ(command_request_line(*base::Uuid::parse("01890a5d-ac96-774b-bcce-b302099a8057"),
                                 sign_request(k_key, data, 7)),
            expected);
}

TEST(CommandReply, DecisionSignatureAndExitStatusDecideTheResult) {
  const Bytes data = base::to_bytes("login data");
  const Bytes good = k_key.sign_answer(data);
  const Bytes other = k_key.sign_answer(base::to_bytes("other data"));
  struct Case {
    const char* name;
    std::string body;
    AttemptResult expected;
  };
  // Exit status comes first: any non-zero status fails even with a deny or a valid signature. With
  // exit 0, a lowercase "deny" rejects, and "Deny" does not match, so the signature decides. A
  // signature must verify over this request's data. White space around one JSON object is
  // accepted, but a second value, a non-object, or no output fails.
  const Case cases[] = {
      {"deny, exit 0", prints(R"({"decision":"deny"})"), Rejected},
      {"deny, exit 2", prints(R"({"decision":"deny"})", 2), Failed},
      {"valid signature", prints(signature_json(good)), Signed(good)},
      {"signature, then white space and a line feed", prints(" " + signature_json(good) + "\n "),
       Signed(good)},
      {"valid signature, exit 1", prints(signature_json(good), 1), Failed},
      {"deny wins over a valid signature", prints(signature_json(good, "deny")), Rejected},
      {"Deny with a capital is ignored", prints(signature_json(good, "Deny")), Signed(good)},
      {"signature over other data", prints(signature_json(other)), Failed},
      {"signature that is not a string", prints(R"({"signature":5})"), Failed},
      {"no signature", prints(R"({"decision":"allow"})"), Failed},
      {"a reply that is not an object", prints(R"(["deny"])"), Failed},
      {"two JSON values", prints(R"({"decision":"deny"} {})"), Failed},
      {"no output", "cat >/dev/null", Failed},
      {"killed by a signal", "cat >/dev/null\nprintf '%s' '{\"decision\":\"deny\"}'\nkill -9 $$",
       Failed},
  };
  // A new Scripts for each case, so every script writes into its own directory.
  for (const auto& c : cases) {
    Scripts scripts;
    const std::string program = scripts.write("provider", c.body);
    EXPECT_EQ(run(program, sign_request(k_key, data)), c.expected) << c.name;
  }
}

TEST(CommandReply, FlaggedEd25519RequestsOtherKeyTypesAndCanonicalBase64) {
  // An Ed25519 signature is only accepted for flags 0; other key types pass unchecked, but
  // their base64 must still be canonical.
  const Bytes data = base::to_bytes("data");
  const Bytes good = k_key.sign_answer(data);
  EXPECT_EQ(judge_command_reply(sign_request(k_key, data, 2), signature_json(good)), Failed);
  // A key blob whose type string is ssh-rsa, sent with flags 4. Signatures for this type are not
  // verified, so only the base64 form decides.
  sshagent::SignRequest rsa{concat({ssh_string("ssh-rsa"), ssh_string(Bytes{1, 0, 1})}), data, 4};
  const Bytes anything = ssh_string(base::to_bytes("opaque"));  // 10 bytes: "==" padding
  // The 4 length bytes plus 6 bytes make 10 bytes, which is 3 full groups plus 1. Base64 pads that
  // last single byte with two '='.
  const std::string padded = base::base64_encode(anything);
  ASSERT_EQ(padded.substr(padded.size() - 2), "==");
  struct Case {
    const char* name;
    std::string signature;
    AttemptResult expected;
  };
  // With one byte in the last group, the character before "==" must leave its low four bits zero.
  // "B" sets one of them, so the text is not canonical. A missing pad or an extra line feed also
  // fails.
  const Case cases[] = {
      {"canonical padding", padded, Signed(anything)},
      {"padding left out", padded.substr(0, padded.size() - 2), Failed},
      {"stray low bits", padded.substr(0, padded.size() - 3) + "B==", Failed},
      {"trailing line feed", padded + "\n", Failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(judge_command_reply(rsa, "{\"signature\":\"" + c.signature + "\"}"), c.expected)
        << c.signature;
  }
}

TEST(CommandReply, SixtyFourKibibytesAreTheLimit) {
  const std::string deny = R"({"decision":"deny"})";
  // A reply of exactly 65536 bytes, a deny padded with spaces, is read and rejected. One byte more
  // exceeds the cap and fails.
  for (const auto& [size, expected] : {std::pair<std::size_t, AttemptResult>{65536, Rejected},
                                       std::pair<std::size_t, AttemptResult>{65537, Failed}}) {
    Scripts scripts;
    {
      std::ofstream out(scripts.path("reply"), std::ios::binary);
      // Trailing spaces are accepted after the JSON, so only the length differs between the two
      // sizes.
      out << deny << std::string(size - deny.size(), ' ');
    }
    const std::string program =
        scripts.write("provider", "cat >/dev/null\ncat " + scripts.quoted("reply"));
    EXPECT_EQ(run(program, sign_request(k_key, base::to_bytes("x"))), expected) << size;
  }
}

TEST(CommandSignature, ASignedAnswerIsAnSshsigThatSshKeygenAccepts) {
  // The provider signs what ssh-keygen -Y sign would hand an agent; the answer is then
  // wrapped into the SSHSIG file format and checked by OpenSSH itself.
  const std::string message = "release notes\n";
  // The signed preimage follows the SSHSIG format: the magic, namespace "file", an empty reserved
  // field, the hash name, then the SHA-512 digest of the message.
  const auto digest = crypto::sha512(base::as_bytes(message));
  const Bytes preimage = concat({base::to_bytes("SSHSIG"), ssh_string("file"), ssh_string(""),
                                 ssh_string("sha512"), ssh_string(ByteView(digest))});
  Scripts scripts;
  const std::string program =
      scripts.write("provider", prints(signature_json(k_key.sign_answer(preimage))));
  const AttemptResult result = run(program, sign_request(k_key, preimage));
  ASSERT_EQ(result.kind, AttemptKind::Signed);
  const Bytes& answer = result.signature;
  // Dropping the answer's first four bytes leaves the blob that the SSHSIG file carries as its
  // last string.
  const Bytes signature_blob(answer.begin() + 4, answer.end());

  // Magic, version 1 as a four-byte big-endian integer, public key, namespace, reserved, hash
  // algorithm and signature, in that order.
  const Bytes sshsig = concat({base::to_bytes("SSHSIG"), Bytes{0, 0, 0, 1},
                               ssh_string(k_key.blob()), ssh_string("file"), ssh_string(""),
                               ssh_string("sha512"), ssh_string(signature_blob)});
  std::string armoured = "-----BEGIN SSH SIGNATURE-----\n";
  const std::string encoded = base::base64_encode(sshsig);
  // The base64 body is split into 70-character lines between the armour lines.
  for (std::size_t i = 0; i < encoded.size(); i += 70) armoured += encoded.substr(i, 70) + "\n";
  armoured += "-----END SSH SIGNATURE-----\n";
  {
    std::ofstream(scripts.path("message"), std::ios::binary) << message;
    std::ofstream(scripts.path("message.sig"), std::ios::binary) << armoured;
  }
  const std::string check = "ssh-keygen -Y check-novalidate -n file -s " +
                            scripts.quoted("message.sig") + " < " + scripts.quoted("message") +
                            " >/dev/null 2>&1";
  // check-novalidate verifies the signature with the key inside the file and no allowed-signers
  // list; exit status 0 means OpenSSH accepted it.
  EXPECT_EQ(std::system(check.c_str()), 0);
}

TEST(CommandGrants, AGrantedKeyNeedsItsVerifiedDestination) {
  const Server server;
  const Bytes login = server.login_data(k_key);
  struct Case {
    const char* name;
    std::vector<std::string> labels;  // nullopt-like: empty means no entry at all
    bool with_entry;
    bool with_binding;
    bool runs;
  };
  const Case cases[] = {
      {"no entry: nothing required", {}, false, false, true},
      {"entry, no binding", {"prod"}, true, false, false},
      {"entry without the bound label", {"staging", "test"}, true, true, false},
      {"entry with the bound label", {"staging", "prod"}, true, true, true},
  };
  for (const auto& c : cases) {
    Scripts scripts;
    const std::string program = scripts.write(
        "provider", "touch " + scripts.quoted("started") + "\n" + prints(R"({"decision":"deny"})"));
    UnifiedConfig config = config_with({program});
    config.ssh_agent.destinations.push_back(server.pin());
    // A grant entry lists the labels the key may sign for; with no entry the key is not
    // restricted.
    if (c.with_entry) config.agent.remote_grants[k_key.fingerprint()] = c.labels;
    // Without a session binding the destination cannot be verified, so a grant entry makes the
    // attempt fail before the script starts. With the pinned server's binding, the script runs
    // only when the entry contains that destination's label.
    const AttemptResult result = run(program, sign_request(k_key, login),
                                     c.with_binding ? server.binding() : Bytes{}, config);
    EXPECT_EQ(result, c.runs ? Rejected : Failed) << c.name;
    // The started file shows whether the script ran at all. That separates a refusal before start
    // from a script that ran and failed.
    EXPECT_EQ(fs::exists(scripts.path("started")), c.runs) << c.name;
  }
}

TEST(CommandStart, UnknownProviderMissingProgramAndUnreadRequestFail) {
  Scripts scripts;
  // A request larger than a pipe holds, and a child that never reads it: the write fails.
  const std::string deaf = scripts.write("deaf", "exec <&-\nprintf '%s' '{\"decision\":\"deny\"}'");
  // The script prints a deny, but 300000 bytes of request cannot be written to a closed input, so
  // the attempt is Failed, not Rejected.
  EXPECT_EQ(run(deaf, sign_request(k_key, Bytes(300000, 0x61))), Failed);

  const std::string missing = scripts.path("not-there").string();
  // A program path that does not exist fails rather than rejecting.
  EXPECT_EQ(run(missing, sign_request(k_key, base::to_bytes("x"))), Failed);
  // The provider is registered as "other", so looking up "token" finds nothing and the attempt
  // fails.
  SignAttempt attempt = attempt_for(config_with({missing}, "other"), "token",
                                    sign_request(k_key, base::to_bytes("x")));
  EXPECT_EQ(run_attempt([&] { return run_command_attempt(std::move(attempt)); }), Failed);

  // A NUL would cut the program name or an argument short: nothing is started.
  const std::string provider = scripts.write(
      "provider", "touch " + scripts.quoted("started") + "\n" + prints(R"({"decision":"deny"})"));
  // Two bytes: a NUL, then 'x'.
  const std::string nul("\0x", 2);
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{provider + nul}, std::vector<std::string>{provider, "a" + nul}}) {
    // Passing a configuration makes run() use it unchanged, so the command containing the NUL
    // replaces the default.
    EXPECT_EQ(run(provider, sign_request(k_key, base::to_bytes("x")), {}, config_with(command)),
              Failed);
    EXPECT_FALSE(fs::exists(scripts.path("started")));
  }
  // The same script without a NUL starts and rejects, so the earlier failures came only from the
  // NUL.
  EXPECT_EQ(run(provider, sign_request(k_key, base::to_bytes("x"))), Rejected);
  EXPECT_TRUE(fs::exists(scripts.path("started")));
}

// The pids a script wrote: its own, then its background child's.
std::vector<pid_t> pids_in(const fs::path& path) {
  std::vector<pid_t> out;
  std::ifstream in(path);
  // Reads whitespace-separated numbers until end of file or the first token that does not parse.
  for (pid_t pid; in >> pid;) out.push_back(pid);
  return out;
}

TEST(CommandGroup, BackgroundChildrenDieWithTheAttempt) {
  struct Case {
    const char* name;
    std::string tail;  // after the background child is started
    AttemptResult expected;
    bool slow;  // ends only after the exit grace period
  };
  const Case cases[] = {
      {"replies, exits, leaves a child", "printf '%s' '{\"decision\":\"deny\"}'", Rejected, false},
      {"closes its output and keeps running", "exec >&-\nsleep 100", Failed, true},
  };
  for (const auto& c : cases) {
    Scripts scripts;
    // The script writes its own pid and the background sleep's pid to a temporary file, then
    // renames it. The pids file therefore only appears once it is complete.
    const std::string program = scripts.write(
        "provider", "cat >/dev/null\nsleep 100 >/dev/null &\necho $$ $! > " +
                        scripts.quoted("pids.tmp") + "\nmv " + scripts.quoted("pids.tmp") + " " +
                        scripts.quoted("pids") + "\n" + c.tail);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(run(program, sign_request(k_key, base::to_bytes("x"))), c.expected) << c.name;
    const auto took = std::chrono::steady_clock::now() - started;
    // Closing stdout while still running leaves no reply. The attempt waits out the exit grace
    // period and fails, taking at least 900 ms.
    if (c.slow) {
      EXPECT_GE(took, 900ms) << c.name;
    }
    const auto pids = pids_in(scripts.path("pids"));
    ASSERT_EQ(pids.size(), 2u) << c.name;
    // The provider itself is reaped (not even a zombie); its background child is killed.
    EXPECT_NE(::kill(pids[0], 0), 0) << c.name;
    // The background child may take a moment to disappear after the group is signalled.
    EXPECT_TRUE(eventually_gone(pids[1])) << c.name;
  }
}

TEST(CommandGroup, AnAbandonedAttemptKillsTheGroup) {
  // The provider keeps its output open, so the attempt waits until the race drops it, as it
  // does when the client disconnects.
  Scripts scripts;
  const std::string program = scripts.write(
      "provider", "cat >/dev/null\nsleep 100 >/dev/null &\necho $$ $! > " +
                      scripts.quoted("pids.tmp") + "\nmv " + scripts.quoted("pids.tmp") + " " +
                      scripts.quoted("pids") + "\nsleep 100");
  SignAttempt attempt =
      attempt_for(config_with({program}), "token", sign_request(k_key, base::to_bytes("x")));
  const fs::path pid_file = scripts.path("pids");
  // The attempt is dropped only once the pids file exists, so both processes are known and running
  // when the group is killed.
  EXPECT_TRUE(abandon_attempt_when([&] { return run_command_attempt(std::move(attempt)); },
                                   [&] { return fs::exists(pid_file); }));
  const auto pids = pids_in(pid_file);
  ASSERT_EQ(pids.size(), 2u);
  EXPECT_NE(::kill(pids[0], 0), 0);
  EXPECT_TRUE(eventually_gone(pids[1]));
}

}  // namespace
}  // namespace karvel::manager
