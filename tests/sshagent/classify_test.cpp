/*
 * Tests how data a client asks the agent to sign is classified, along with the helpers around it.
 * classify_sign_data sorts a payload into an SSHSIG preimage, a userauth login request or raw
 * bytes, and returns a title, body, payload type and structured intent. The sshsig, login and
 * key_blob helpers build those payloads with the Wire encoder. Other tests cover the destination
 * context taken from a login, the sudo challenge presentation, the fingerprint allow list, the
 * userauth consistency check on sign requests, and the key algorithm mapping with the debug log it
 * writes for unknown key types.
 */
#include "sshagent/classify.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "base/base64.hpp"
#include "base/hex.hpp"
#include "base/log.hpp"
#include "crypto/sha.hpp"
#include "sshagent/sign_checks.hpp"
#include "support/ssh_wire.hpp"

namespace karvel::sshagent {
namespace {

namespace intent = protocol::intent;

using testing::Wire;

// Writes the SSHSIG signed-data layout: the raw magic, then length-prefixed fields for the
// namespace, an empty reserved field, the hash algorithm name and a fixed hash value.
Bytes sshsig(std::string_view ns, std::string_view hash = "sha512") {
  return Wire{}.raw("SSHSIG").str(ns).str("").str(hash).str("0123456789abcdef").out;
}

// A signed login request; host_key set gives the host-bound form.
Bytes login(std::string_view user, ByteView key_blob, std::string_view algorithm = "ssh-ed25519",
            std::optional<std::string_view> host_key = std::nullopt) {
  // Lays out the userauth request a client signs: session id, message number 50, user, service
  // name, method, the signature flag 1, algorithm and key blob. For the host-bound method, the
  // host key follows. Changing the session id text here also changes what k_sid_hash must be.
  Wire w;
  w.str("session-id").byte(50).str(user).str("ssh-connection");
  w.str(host_key ? "publickey-hostbound-v00@openssh.com" : "publickey").byte(1);
  w.str(algorithm).str(key_blob);
  if (host_key) w.str(*host_key);
  return w.out;
}

// A length-prefixed type name followed by a 32-byte field of the letter k; only the type name
// varies between tests.
Bytes key_blob(std::string_view type = "ssh-ed25519") {
  return Wire{}.str(type).str(std::string(32, 'k')).out;
}

// Given to the functions as the fingerprint and printed verbatim after Key:; it is not computed
// from key_blob.
const std::string k_key = "SHA256:8y3OKf3Tfm+8wDpS/yKmUEb6Rh1fU8r4hR2b2l4NQAc";
// Bodies and contexts report the SHA-256 of the session id field, hex-encoded, so this must track
// the text login writes.
const std::string k_sid_hash = base::hex_encode(crypto::sha256(base::as_bytes("session-id")));

// A payload is a full SSHSIG preimage, a login request, or, failing both, raw data; a truncated
// SSHSIG becomes raw. Only the exact, case-sensitive namespace git gets the commit title, and
// invalid UTF-8 in shown fields turns into U+FFFD. For logins the body names the userauth form,
// publickey or hostbound. The host hint is shown only for logins, and only when non-empty; raw
// data ignores it.
TEST(ClassifySignData, TitlesBodiesAndPayloadTypes) {
  const Bytes blob = key_blob();
  struct Case {
    const char* name;
    Bytes data;
    std::optional<std::string> hint;
    std::string title, body, payload_type;
  };
  const Case cases[] = {
      {"git namespace", sshsig("git"), std::nullopt, "Sign git commit (SSHSIG)",
       "Key: " + k_key +
           "\nNamespace: git\nHash algorithm: sha512\n(repo/commit details are not visible at the "
           "SSH agent layer)",
       "sshsig-preimage"},
      {"Git is not git", sshsig("Git"), std::nullopt, "Sign SSHSIG data (namespace: Git)",
       "Key: " + k_key + "\nNamespace: Git\nHash algorithm: sha512", "sshsig-preimage"},
      {"file namespace, invalid utf-8 replaced", sshsig("fi\xffle", "sha\xc3"), std::nullopt,
       "Sign SSHSIG data (namespace: fi\xef\xbf\xbdle)",
       "Key: " + k_key + "\nNamespace: fi\xef\xbf\xbdle\nHash algorithm: sha\xef\xbf\xbd",
       "sshsig-preimage"},
      {"login, no hint", login("alice", blob), std::nullopt, "SSH authentication request",
       "Key: " + k_key +
           "\nRemote user: alice\n(remote host is not visible at the SSH agent layer)" +
           "\nSSH session hash: " + k_sid_hash +
           "\nUserauth form: publickey (destination not verified)",
       "ssh-auth-challenge"},
      {"login, empty hint counts as none", login("alice", blob), std::string(),
       "SSH authentication request",
       "Key: " + k_key +
           "\nRemote user: alice\n(remote host is not visible at the SSH agent layer)" +
           "\nSSH session hash: " + k_sid_hash +
           "\nUserauth form: publickey (destination not verified)",
       "ssh-auth-challenge"},
      {"host-bound login with hint", login("bob", blob, "ssh-ed25519", "HOSTKEY"),
       std::string("db1.example"), "SSH authentication request",
       "Key: " + k_key +
           "\nRemote user: bob\nRemote host: db1.example (configured hint; destination not "
           "verified)" +
           "\nSSH session hash: " + k_sid_hash +
           "\nUserauth form: hostbound (destination not verified)",
       "ssh-auth-challenge"},
      {"raw bytes", base::to_bytes("\x01\x02random bytes"), std::string("h"), "Sign SSH data",
       "Key: " + k_key + "\nPurpose: raw data signing", "ssh-raw"},
      // Cut short after the namespace: not a preimage, not a login either.
      {"broken SSHSIG falls to raw", Wire{}.raw("SSHSIG").str("git").out, std::nullopt,
       "Sign SSH data", "Key: " + k_key + "\nPurpose: raw data signing", "ssh-raw"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = classify_sign_data(c.data, k_key, c.hint, "carol");
    EXPECT_EQ(d.title, c.title);
    EXPECT_EQ(d.body, c.body);
    EXPECT_EQ(d.payload_type, c.payload_type);
    // Git commits and logins carry specific intents checked in later tests, so only the generic
    // kinds are compared here.
    if (c.payload_type == "ssh-raw" || c.title.starts_with("Sign SSHSIG")) {
      // Generic intents repeat the title and body.
      EXPECT_EQ(d.intent, protocol::SignatureIntent(intent::Generic{c.title, c.body}));
    }
  }
}

// The hint plays no part for commits, and the intent must carry the entire payload, not just its
// hash field, base64-encoded.
TEST(ClassifySignData, GitCommitIntentCarriesTheWholePreimage) {
  const Bytes data = sshsig("git");
  auto d = classify_sign_data(data, k_key, std::string("ignored"), "carol");
  const auto* commit = std::get_if<intent::GitCommit>(&d.intent);
  ASSERT_NE(commit, nullptr);
  EXPECT_EQ(base::base64_decode(commit->commit_hash_preimage_b64), data);
  intent::GitCommit want;
  want.key_fingerprint = k_key;
  // Copying the already-checked preimage into want narrows the equality check to the remaining
  // fields.
  want.commit_hash_preimage_b64 = commit->commit_hash_preimage_b64;
  EXPECT_EQ(*commit, want);  // everything else empty, branch absent
}

// SshAuth holds fingerprint, host, remote user and local user in that order. A missing hint
// becomes an empty host, and the last argument is passed through as the local user, even when
// empty.
TEST(ClassifySignData, SshAuthIntent) {
  const Bytes data = login("alice", key_blob());
  EXPECT_EQ(classify_sign_data(data, k_key, std::nullopt, "carol").intent,
            protocol::SignatureIntent(intent::SshAuth{k_key, "", "alice", "carol"}));
  EXPECT_EQ(classify_sign_data(data, k_key, std::string("db1"), "").intent,
            protocol::SignatureIntent(intent::SshAuth{k_key, "db1", "alice", ""}));
}

TEST(ProxyLocalUser, ReadsUserAndDropsInvalidUtf8) {
  // A later setenv may overwrite the storage getenv points to, so the old value is copied into
  // keep before USER changes.
  const char* saved = std::getenv("USER");
  const std::string keep = saved ? saved : "";
  ::setenv("USER", "dana", 1);
  EXPECT_EQ(proxy_local_user(), "dana");
  ::setenv("USER", "d\xff", 1);
  // A USER value that is not valid UTF-8 is dropped entirely, not repaired.
  EXPECT_EQ(proxy_local_user(), "");
  ::unsetenv("USER");
  EXPECT_EQ(proxy_local_user(), "");
  // With USER unset, a call that omits the local user gives an empty local_user in the intent.
  EXPECT_EQ(std::get<intent::SshAuth>(classify_sign_data(login("a", key_blob()), k_key, {}).intent)
                .local_user,
            "");
  // Restored only if USER was set before; otherwise it stays unset, as the test left it.
  if (saved) ::setenv("USER", keep.c_str(), 1);
}

TEST(AssertedDestinationContext, EntriesByForm) {
  const Bytes blob = key_blob();
  // A login gives the remote user, the session hash and ssh_destination_verified false. The
  // host-bound form adds the SHA-256 of the asserted host key, and raw or SSHSIG data give an
  // empty context.
  auto hostbound = asserted_destination_context(login("bob", blob, "ssh-ed25519", "HOSTKEY"));
  protocol::Context want{
      {"ssh_remote_user", "bob"},
      {"ssh_session_hash", k_sid_hash},
      {"ssh_destination_verified", false},
      {"ssh_asserted_host_key_hash", base::hex_encode(crypto::sha256(base::as_bytes("HOSTKEY")))},
  };
  EXPECT_EQ(hostbound, want);

  want.erase("ssh_asserted_host_key_hash");
  EXPECT_EQ(asserted_destination_context(login("bob", blob)), want);
  EXPECT_TRUE(asserted_destination_context(base::to_bytes("random")).empty());
  EXPECT_TRUE(asserted_destination_context(sshsig("git")).empty());
}

// A missing hint gives fixed fallbacks in title and body. An empty string counts as a configured
// hint and is printed as is, leaving a blank host.
TEST(AgentauthPresentation, HintOrFallbacks) {
  const std::string tail =
      "\nKey: K\nChallenge hash: abcd\nThis agent challenge does not carry the sudo command. "
      "Approval proves key use; remote PAM and sudo decide the elevation and timestamp policy.";
  const std::string head = "Approve one native sudo broker key challenge.\nRemote host: ";
  auto none = agentauth_presentation(std::nullopt, "K", "abcd");
  EXPECT_EQ(none.title, "Remote sudo authorization @ configured remote");
  EXPECT_EQ(none.body, head + "unknown (configured hint; not independently verified)" + tail);
  // A configured hint counts even when empty.
  auto empty = agentauth_presentation(std::string(), "K", "abcd");
  EXPECT_EQ(empty.title, "Remote sudo authorization @ ");
  EXPECT_EQ(empty.body, head + " (configured hint; not independently verified)" + tail);
  auto named = agentauth_presentation(std::string("web1"), "K", "abcd");
  EXPECT_EQ(named.title, "Remote sudo authorization @ web1");
  EXPECT_EQ(named.body, head + "web1 (configured hint; not independently verified)" + tail);
}

// An empty list allows any key; otherwise the blob's fingerprint must equal a listed entry
// exactly.
TEST(KeyAllowed, EmptyListAllowsAllElseExactFingerprint) {
  const Bytes blob = key_blob();
  const std::string fp = ssh_fingerprint(blob);
  EXPECT_TRUE(key_allowed({}, blob));
  const std::vector<std::string> one{fp};
  EXPECT_TRUE(key_allowed(one, blob));
  EXPECT_FALSE(key_allowed(one, key_blob("ssh-rsa")));
  std::string other_case = fp;
  for (char& c : other_case)
    if (std::isalpha(static_cast<unsigned char>(c))) c = char(c ^ 0x20);
  const std::vector<std::string> flipped{other_case};
  EXPECT_FALSE(key_allowed(flipped, blob));
}

// Flags 2 and 4 are the agent protocol's RSA SHA-256 and SHA-512 requests. The signed algorithm
// must agree with both key type and flags exactly: ssh-rsa needs flags 0, each SHA-2 name needs
// its own single flag, and any flag on a non-RSA key is refused. The embedded key blob must equal
// the request key, a trailing byte fails, and so does a non-login payload.
TEST(ConsistentUserauth, AlgorithmKeyAndFlags) {
  const Bytes ed = key_blob("ssh-ed25519");
  const Bytes rsa = key_blob("ssh-rsa");
  const Bytes ecdsa = key_blob("ecdsa-sha2-nistp256");
  // A valid login plus one extra zero byte, which must fail because the whole payload has to
  // parse.
  Bytes trailing = login("u", ed);
  trailing.push_back(0);
  struct Case {
    const char* name;
    Bytes key;
    Bytes data;
    std::uint32_t flags;
    bool want;
  };
  const Case cases[] = {
      {"ed25519", ed, login("u", ed), 0, true},
      {"ed25519 host-bound", ed, login("u", ed, "ssh-ed25519", "HK"), 0, true},
      {"ecdsa", ecdsa, login("u", ecdsa, "ecdsa-sha2-nistp256"), 0, true},
      {"rsa sha1", rsa, login("u", rsa, "ssh-rsa"), 0, true},
      {"rsa sha2-256", rsa, login("u", rsa, "rsa-sha2-256"), 2, true},
      {"rsa sha2-512", rsa, login("u", rsa, "rsa-sha2-512"), 4, true},
      {"rsa flags 2 with sha2-512", rsa, login("u", rsa, "rsa-sha2-512"), 2, false},
      {"rsa combined flags", rsa, login("u", rsa, "rsa-sha2-512"), 6, false},
      {"rsa sha1 with flags", rsa, login("u", rsa, "ssh-rsa"), 4, false},
      {"ed25519 key, ssh-rsa algorithm", ed, login("u", ed, "ssh-rsa"), 0, false},
      {"ed25519 with flags 2", ed, login("u", ed), 2, false},
      {"embedded key differs", ed, login("u", key_blob("ssh-ed25519x")), 0, false},
      {"trailing bytes", ed, trailing, 0, false},
      {"not a login", ed, sshsig("git"), 0, false},
      {"key blob without a type name", Bytes{1, 2}, login("u", Bytes{1, 2}, "x"), 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_consistent_userauth_request(SignRequest{c.key, c.data, c.flags}), c.want);
  }
}

// Captures log lines written while it lives.
class LogCapture {
 public:
  // Sends the proxy target's debug output to an anonymous temporary file for the capture's
  // lifetime. The destructor points logging back at fd 1 and clears the filter.
  LogCapture() : m_file(std::tmpfile()) {
    base::log::set_filter("karvel_ssh_agent::proxy=debug");
    base::log::set_output(fileno(m_file), false);
  }
  ~LogCapture() {
    base::log::set_output(1, false);
    base::log::set_filter("");
    std::fclose(m_file);
  }
  // Flushes and rewinds first, so the whole file is returned from its start, including lines an
  // earlier call already saw.
  std::string text() {
    std::fflush(m_file);
    std::rewind(m_file);
    std::string out;
    for (int c; (c = std::fgetc(m_file)) != EOF;) out.push_back(char(c));
    return out;
  }

 private:
  std::FILE* m_file;
};

// Every ECDSA curve name, including the security-key form, maps to Secp256r1, and every RSA name
// maps to RsaPkcs1. Blobs too short to hold a type name default to Ed25519 without logging: two
// zero bytes, or a length prefix of 20 followed by only seven bytes.
TEST(KeyAlgorithmFromBlob, NamesAndDefaults) {
  using protocol::KeyAlgorithm;
  const std::pair<std::string_view, KeyAlgorithm> table[] = {
      {"ssh-ed25519", KeyAlgorithm::Ed25519},
      {"sk-ssh-ed25519@openssh.com", KeyAlgorithm::Ed25519},
      {"ecdsa-sha2-nistp256", KeyAlgorithm::Secp256r1},
      {"ecdsa-sha2-nistp384", KeyAlgorithm::Secp256r1},
      {"ecdsa-sha2-nistp521", KeyAlgorithm::Secp256r1},
      {"sk-ecdsa-sha2-nistp256@openssh.com", KeyAlgorithm::Secp256r1},
      {"ssh-rsa", KeyAlgorithm::RsaPkcs1},
      {"rsa-sha2-256", KeyAlgorithm::RsaPkcs1},
      {"rsa-sha2-512", KeyAlgorithm::RsaPkcs1},
  };
  LogCapture log;
  for (const auto& [name, algorithm] : table)
    EXPECT_EQ(key_algorithm_from_blob(key_blob(name)), algorithm) << name;
  EXPECT_EQ(key_algorithm_from_blob(Bytes{0, 0}), KeyAlgorithm::Ed25519);
  EXPECT_EQ(key_algorithm_from_blob(Wire{}.u32(20).raw("ssh-rsa").out), KeyAlgorithm::Ed25519);
  EXPECT_EQ(log.text(), "");  // known names and short blobs are silent

  // Unknown names, including a differently cased known one, also default to Ed25519, but each logs
  // one debug line. A non-UTF-8 name is logged as a fixed marker instead of its bytes.
  EXPECT_EQ(key_algorithm_from_blob(key_blob("ssh-dss")), KeyAlgorithm::Ed25519);
  EXPECT_EQ(key_algorithm_from_blob(key_blob("SSH-RSA")), KeyAlgorithm::Ed25519);
  EXPECT_EQ(key_algorithm_from_blob(key_blob("x\xff")), KeyAlgorithm::Ed25519);
  const std::string lines = log.text();
  EXPECT_NE(lines.find("DEBUG karvel_ssh_agent::proxy: key_algorithm_from_blob: unknown key type "
                       "\"ssh-dss\", defaulting to Ed25519\n"),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find("unknown key type \"SSH-RSA\""), std::string::npos);
  EXPECT_NE(lines.find("unknown key type \"<non-utf8>\""), std::string::npos);
  // Three newlines means exactly one line per unknown name and none from the known and short blobs
  // before them.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 3);
}

}  // namespace
}  // namespace karvel::sshagent
