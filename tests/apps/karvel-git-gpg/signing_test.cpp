// The signing call: the configured key's checks, the approval request the daemon receives,
// the checks on the returned signature, and what reaches stdout and the status descriptor,
// against the stand-in daemon.

#include "apps/karvel-git-gpg/signing.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "apps/karvel-git-gpg/git_payload.hpp"
#include "base/base64.hpp"
#include "base/hex.hpp"
#include "crypto/ed25519.hpp"
#include "support/run_async.hpp"
#include "support/standin.hpp"

namespace karvel::git_gpg {
namespace {

using karvel::testing::Standin;
using nlohmann::json;

// Fingerprint that every plan is configured with. The tests compare fingerprint_text, the request
// body, the intent and the status line against it, so it must satisfy the 40-hex-character check
// that RefusedKeySettings exercises.
constexpr std::string_view k_fpr = "A0A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3";

// Bundles one Ed25519 key in each form the tests need: the seed for signing expected signatures,
// the raw public key for verification, the seed in hex for the Standin daemon's command line, and
// the base64 public key for the configuration.
struct PhoneKey {
  crypto::Ed25519Seed seed{};
  Ed25519PublicKey public_key{};
  std::string seed_hex;
  std::string public_b64;
};

// Every seed byte is set to fill, so a given fill always yields the same key and different fills
// give different keys. For example, phone_key(8) is the other key whose signatures must fail
// against phone_key(7).
PhoneKey phone_key(std::uint8_t fill) {
  PhoneKey k;
  k.seed.fill(fill);
  k.public_key = crypto::ed25519_public_key_from_seed(k.seed);
  k.seed_hex = base::hex_encode(k.seed);
  k.public_b64 = base::base64_encode(k.public_key);
  return k;
}

// Yields a config that passes every key check. The default socket names a file that does not
// exist, so tests that only plan never reach a daemon; a real call passes daemon.socket_path()
// instead.
GitShimConfig config_for(const PhoneKey& key, std::string socket = "/nonexistent/karveld.sock") {
  GitShimConfig c;
  c.karveld_socket = std::move(socket);
  c.pubkey_ed25519 = key.public_b64;
  c.fingerprint = std::string(k_fpr);
  return c;
}

// The committer time 1700000001 is one second after the author time. TheApprovalRequest expects
// the committer's time as creation_time, and the first message line "Add the thing" is expected as
// the summary in the request body.
constexpr std::string_view k_commit =
    "tree 4b825dc642cb6eb9a060e54bf8d69288cbee4904\n"
    "parent 1111111111111111111111111111111111111111\n"
    "author A <a@example.org> 1700000000 +0000\n"
    "committer C <c@example.org> 1700000001 +0000\n"
    "\n"
    "Add the thing\n"
    "\n"
    "Because.\n";

// Each case breaks exactly one of fingerprint, hash_algo or pubkey in a config that otherwise
// plans, so the expected text shows which check refused it. Values are quoted with escapes: a tab
// appears as \t and a newline as \n.
TEST(PlanGitSigning, RefusedKeySettings) {
  const PhoneKey key = phone_key(7);
  // One byte too many and one too few for an Ed25519 public key. This proves the decoded length is
  // checked, not just whether the text is valid base64.
  const Bytes key33(33, 1);
  const Bytes key31(31, 1);
  struct Case {
    const char* name;
    std::string fingerprint;
    std::string hash_algo;
    std::string pubkey;
    std::string error;
  };
  const std::string fpr(k_fpr);
  // A 32-byte key encodes to 44 base64 characters ending in one '=', so cutting it to 43 leaves a
  // broken encoding. After trimming, the spaced fingerprint is 40 characters (39 hex digits plus
  // 'G'), so only the non-hex digit refuses it, and the message quotes the untrimmed value.
  const Case cases[] = {
      {"fingerprint short by two", fpr.substr(2), "sha512", key.public_b64,
       "invalid fingerprint \"" + fpr.substr(2) + "\" (need 40 hex chars)"},
      {"fingerprint long by two", fpr + "B4", "sha512", key.public_b64,
       "invalid fingerprint \"" + fpr + "B4\" (need 40 hex chars)"},
      {"fingerprint with spaces and a non-hex digit", " " + fpr.substr(1) + "G ", "sha512",
       key.public_b64, "invalid fingerprint \" " + fpr.substr(1) + "G \" (need 40 hex chars)"},
      {"fingerprint with quotes and escapes", "\"\\\n", "sha512", key.public_b64,
       "invalid fingerprint \"\\\"\\\\\\n\" (need 40 hex chars)"},
      {"sha384", fpr, "sha384", key.public_b64, "unsupported hash_algo \"sha384\""},
      {"md5 with white space", fpr, " md5\t", key.public_b64, "unsupported hash_algo \" md5\\t\""},
      {"pubkey cut short", fpr, "sha512", key.public_b64.substr(0, 43),
       "invalid pubkey_ed25519 (need 32 bytes base64)"},
      {"31-byte pubkey", fpr, "sha512", base::base64_encode(key31),
       "invalid pubkey_ed25519 (need 32 bytes base64)"},
      {"33-byte pubkey", fpr, "sha512", base::base64_encode(key33),
       "invalid pubkey_ed25519 (need 32 bytes base64)"},
      {"pubkey with a space", fpr, "sha512",
       key.public_b64.substr(0, 20) + " " + key.public_b64.substr(20),
       "invalid pubkey_ed25519 (need 32 bytes base64)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh valid config, so one case's bad value cannot carry into the
    // next.
    GitShimConfig config = config_for(key);
    config.fingerprint = c.fingerprint;
    config.hash_algo = c.hash_algo;
    config.pubkey_ed25519 = c.pubkey;
    // The commit, the "/repo" path and the time 5 are all valid, so any refusal comes from the key
    // settings.
    const auto plan = plan_git_signing(config, base::as_bytes(k_commit), "/repo", 5);
    // ASSERT leaves the test before plan.error() is read, because reading it on a successful plan
    // would be invalid.
    ASSERT_FALSE(plan) << c.error;
    EXPECT_EQ(plan.error(), c.error);
  }
}

TEST(PlanGitSigning, TheApprovalRequest) {
  const PhoneKey key = phone_key(7);
  GitShimConfig config = config_for(key);
  config.fingerprint = "  " + base::hex_encode(base::hex_decode(k_fpr).value()) + "\n";  // lower
  config.pubkey_ed25519 = " " + key.public_b64 + "\n";
  // The upper-case name is accepted and maps to Sha256, unlike the unsupported names in
  // RefusedKeySettings.
  config.hash_algo = "SHA256";
  config.timeout_secs = 33;
  const Bytes data = base::to_bytes(k_commit);

  const auto plan = plan_git_signing(config, data, "/repo", 5);
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->fingerprint_text, k_fpr);
  EXPECT_EQ(plan->params.creation_time, 1700000001u);  // the committer's time
  EXPECT_EQ(plan->params.hash, HashAlgo::Sha256);
  // The digest is recomputed independently from the plan's params and the data, which ties the
  // plan to signature_digest.
  EXPECT_EQ(plan->digest, signature_digest(plan->params, data));
  EXPECT_EQ(plan->key, key.public_key);

  const protocol::ApprovalRequest& r = plan->request;
  EXPECT_EQ(r.category, protocol::RequestCategory::RemoteSign);
  EXPECT_EQ(r.title, "Sign git commit");
  EXPECT_EQ(r.body, std::string("Key: ") + std::string(k_fpr) + "\nCommit: Add the thing");
  EXPECT_TRUE(r.context.empty());
  EXPECT_EQ(r.timeout_secs, 33u);
  EXPECT_TRUE(r.allow_auto_approve);
  // Only the challenge's length is fixed here; its content is not checked.
  EXPECT_EQ(r.challenge.size(), 43u);
  EXPECT_EQ(r.requester_pid, std::nullopt);
  // The intent must match what the same helpers build from the inspected payload, the fingerprint
  // and the repository path.
  EXPECT_EQ(r.intent, signing_intent_for_payload(inspect_git_payload(data), k_fpr, "/repo", data));
  ASSERT_TRUE(r.required_key_ref);
  EXPECT_EQ(r.required_key_ref->algorithm, protocol::KeyAlgorithm::Ed25519);
  EXPECT_EQ(r.required_key_ref->public_material,
            protocol::KeyPublicMaterial(protocol::material::Raw{key.public_b64}));  // trimmed
  // With no label configured the hint is absent. Compare LabelAndApprovalPolicy, where an empty
  // label gives "" instead.
  EXPECT_EQ(r.required_key_ref->hint, std::nullopt);
  ASSERT_TRUE(r.sign_payload);
  // The phone is asked to sign the base64 of the digest, not the commit bytes.
  EXPECT_EQ(r.sign_payload->data, base::base64_encode(plan->digest));
  EXPECT_EQ(r.sign_payload->payload_type, "openpgp-digest");
  EXPECT_EQ(r.sign_payload->display_hash, "");

  // Signing the same commit again gives the same digest; opaque data takes the clock.
  EXPECT_EQ(plan_git_signing(config, data, "/repo", 6)->digest, plan->digest);
  // Data that is not a commit has no committer time, so the clock argument 77 becomes
  // creation_time. Because the time feeds the digest, 78 gives a different digest.
  const auto opaque = plan_git_signing(config, base::as_bytes("just bytes"), "", 77);
  EXPECT_EQ(opaque->params.creation_time, 77u);
  EXPECT_NE(plan_git_signing(config, base::as_bytes("just bytes"), "", 78)->digest, opaque->digest);
}

// A label replaces the fingerprint in the body and becomes the key hint. always_require_approval
// turns allow_auto_approve off.
TEST(PlanGitSigning, LabelAndApprovalPolicy) {
  const PhoneKey key = phone_key(7);
  GitShimConfig config = config_for(key);
  config.label = "work laptop";
  config.always_require_approval = true;
  const auto labelled = plan_git_signing(config, base::as_bytes(k_commit), "", 1);
  EXPECT_EQ(labelled->request.body, "Key: work laptop\nCommit: Add the thing");
  EXPECT_EQ(labelled->request.required_key_ref->hint, "work laptop");
  EXPECT_FALSE(labelled->request.allow_auto_approve);
  // std::get throws unless the intent is a GitCommit, so this also checks the variant. The intent
  // keeps the fingerprint even though a label is set.
  const auto& intent = std::get<protocol::intent::GitCommit>(*labelled->request.intent);
  EXPECT_EQ(intent.key_fingerprint, k_fpr);

  // An empty label still counts as set: the body reads "Key: " and the hint is "", not absent.
  config.label = "";
  const auto empty = plan_git_signing(config, base::as_bytes(k_commit), "", 1);
  EXPECT_EQ(empty->request.body, "Key: \nCommit: Add the thing");
  EXPECT_EQ(empty->request.required_key_ref->hint, std::optional<std::string>(""));
}

TEST(SignatureFromResponse, DecisionsAndSignatureChecks) {
  const PhoneKey key = phone_key(7);
  const PhoneKey other = phone_key(8);
  // A fixed 64-byte digest. The "signed other data" case signs the same length filled with 0x5B
  // instead.
  const Bytes digest(64, 0x5A);
  const auto good = crypto::ed25519_sign(key.seed, digest);
  const std::string good_hex = base::hex_encode(good);
  std::string upper_hex = good_hex;
  for (char& c : upper_hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const auto wrong_key = crypto::ed25519_sign(other.seed, digest);
  const auto wrong_data = crypto::ed25519_sign(key.seed, Bytes(64, 0x5B));

  // Builds an approved response whose material names the other key, paired with the given
  // algorithm and hex.
  auto approved = [&](protocol::KeyAlgorithm algo, std::string sig_hex) {
    protocol::ApprovalResponse r;
    r.decision = protocol::Decision::Approved;
    // The material named is never looked at: only the configured key counts.
    r.signature = protocol::ReturnedSignature{algo, protocol::material::Raw{other.public_b64},
                                              std::move(sig_hex)};
    return r;
  };
  protocol::ApprovalResponse denied, timed_out, bare;
  denied.decision = protocol::Decision::Denied;
  timed_out.decision = protocol::Decision::TimedOut;
  // Approved, but with no signature at all.
  bare.decision = protocol::Decision::Approved;

  struct Failure {
    const char* name;
    protocol::ApprovalResponse response;
    std::string text;
  };
  // good_hex has 128 characters for 64 bytes. The short case has 126 characters, the long case
  // 130, and the odd case 129; all three are reported as not 64 bytes rather than as bad hex.
  const Failure failures[] = {
      {"denied", denied, "signing denied"},
      {"timed out", timed_out, "signing request timed out"},
      {"approved without a signature", bare, "approved but no usable Ed25519 signature returned"},
      {"wrong algorithm", approved(protocol::KeyAlgorithm::Secp256r1, good_hex),
       "approved but no usable Ed25519 signature returned"},
      {"one byte short", approved(protocol::KeyAlgorithm::Ed25519, good_hex.substr(2)),
       "returned signature was not 64 bytes"},
      {"one byte long", approved(protocol::KeyAlgorithm::Ed25519, good_hex + "00"),
       "returned signature was not 64 bytes"},
      {"odd hex length", approved(protocol::KeyAlgorithm::Ed25519, good_hex + "0"),
       "returned signature was not 64 bytes"},
      {"signed by another key",
       approved(protocol::KeyAlgorithm::Ed25519, base::hex_encode(wrong_key)),
       "returned signature did not verify against the key and digest"},
      {"signed other data", approved(protocol::KeyAlgorithm::Ed25519, base::hex_encode(wrong_data)),
       "returned signature did not verify against the key and digest"},
  };
  for (const auto& [name, response, text] : failures) {
    SCOPED_TRACE(name);
    // The signature is checked against the configured key and the digest passed here, never
    // against anything named in the response.
    const auto sig = signature_from_response(response, key.public_key, digest);
    ASSERT_FALSE(sig) << text;
    EXPECT_EQ(sig.error(), text);
  }
  // Lowercase and uppercase hex must both decode to the same 64 bytes.
  for (const std::string& hex : {good_hex, upper_hex}) {
    const auto sig = signature_from_response(approved(protocol::KeyAlgorithm::Ed25519, hex),
                                             key.public_key, digest);
    ASSERT_TRUE(sig) << sig.error();
    EXPECT_EQ(*sig, good);
  }
}

// ---- the whole call against the stand-in ------------------------------------------------

struct CallResult {
  // What run_git_signing returned.
  std::expected<void, std::string> result;
  // Everything that reached the stdout pipe.
  std::string out;
  // Everything written to the status descriptor.
  std::string status;
  bool stdin_drained = false;  // everything written to stdin was read
};

// Non-blocking mode makes the loop stop at end of file or at the first empty read instead of
// hanging on a pipe that is still open.
std::string read_available(int fd) {
  std::string out;
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, std::size_t(n));
  return out;
}

// Runs the call with data on its stdin; out_closed gives it a stdout whose reader is gone.
CallResult run_call(const GitShimConfig& config, std::string_view data, bool with_status = true,
                    bool out_closed = false) {
  ::signal(SIGPIPE, SIG_IGN);  // as the program does for its whole life
  // Three pipes: stdin for the call, its stdout, and the status descriptor. O_CLOEXEC keeps them
  // out of any child process.
  int in[2], out[2], status[2];
  EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(status, O_CLOEXEC), 0);
  // All data is written before the call starts, so it must fit in the pipe buffer. k_commit does;
  // the large-input test uses a writer thread instead.
  EXPECT_EQ(::write(in[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ::close(in[1]);
  // With the read end closed, writing the signature fails with EPIPE. Because SIGPIPE is ignored,
  // this is an error return rather than a killed process.
  if (out_closed) ::close(out[0]);
  std::optional<std::int32_t> status_fd;
  // Without with_status, the call gets no status descriptor.
  if (with_status) status_fd = status[1];
  CallResult r;
  // The result is in hand when run_async returns, so the pipes are read only after the call has
  // ended.
  r.result = karvel::testing::run_async([&] {
    return run_git_signing(config, status_fd, SigningStreams{in[0], out[1]});
  });
  ::close(out[1]);
  ::close(status[1]);
  char probe;
  // The write end of stdin was closed before the call, so a read of 0 here means the call consumed
  // everything. Any leftover byte would make this false.
  r.stdin_drained = ::read(in[0], &probe, 1) == 0;
  // Skipped when out[0] was closed on purpose for out_closed.
  if (!out_closed) r.out = read_available(out[0]);
  r.status = read_available(status[0]);
  ::close(in[0]);
  if (!out_closed) ::close(out[0]);
  ::close(status[0]);
  return r;
}

TEST(RunGitSigning, ApprovedCommitIsArmouredAndReported) {
  const PhoneKey key = phone_key(9);
  // The daemon signs with the same seed as the configured key. Ed25519 signing is deterministic,
  // so the expected signature below is byte-for-byte what the daemon returns.
  Standin daemon({"--mode", "phone-sign", "--phone-seed", key.seed_hex});
  GitShimConfig config = config_for(key, daemon.socket_path());
  config.label = "phone";
  const CallResult r = run_call(config, k_commit);
  ASSERT_TRUE(r.result) << r.result.error();

  // Rebuilds the expected armour independently: the default hash is SHA-512 because config_for
  // sets no hash_algo, and the time is the committer's.
  SignatureParams params;
  const Bytes fpr = base::hex_decode(k_fpr).value();
  std::copy(fpr.begin(), fpr.end(), params.fingerprint.begin());
  params.creation_time = 1700000001;
  params.hash = HashAlgo::Sha512;
  const Bytes digest = signature_digest(params, base::as_bytes(k_commit));
  const Ed25519Signature expected_sig = crypto::ed25519_sign(key.seed, digest);
  EXPECT_EQ(r.out, armored_signature(params, base::as_bytes(k_commit), expected_sig));
  // The status line carries the committer time and the fingerprint.
  EXPECT_EQ(r.status, "[GNUPG:] SIG_CREATED D 22 10 00 1700000001 " + std::string(k_fpr) + "\n");
  EXPECT_TRUE(r.stdin_drained);

  // The daemon saw one RemoteSign request carrying the digest and the commit.
  std::vector<json> requests;
  // Keeps only the approval requests among the frames the daemon recorded.
  for (const json& f : daemon.events("frame"))
    if (f.value("name", "") == "ApprovalRequest") requests.push_back(f["record"]);
  ASSERT_EQ(requests.size(), 1u);
  const json& req = requests[0];
  EXPECT_EQ(req["category"], "RemoteSign");
  EXPECT_EQ(req["sign_payload"]["data"], base::base64_encode(digest));
  EXPECT_EQ(req["sign_payload"]["payload_type"], "openpgp-digest");
  EXPECT_EQ(req["required_key_ref"]["hint"], "phone");
  EXPECT_EQ(req["intent"]["kind"], "GitCommit");
  // The parents come from the commit's single parent line.
  EXPECT_EQ(req["intent"]["parents"], json::array({"1111111111111111111111111111111111111111"}));
  EXPECT_EQ(req["intent"]["commit_summary"], "Add the thing");
  EXPECT_EQ(req["context"], json::object());
  // No frame may carry recorded problems.
  for (const json& f : daemon.events("frame"))
    EXPECT_EQ(f.value("problems", json::array()), json::array());
}

// For every failure mode of the daemon, the error text must match and nothing may reach stdout or
// the status descriptor.
TEST(RunGitSigning, RefusalsLeaveStdoutEmpty) {
  const PhoneKey key = phone_key(9);
  struct Case {
    const char* name;
    std::vector<std::string> standin;
    std::string error;
  };
  const Case cases[] = {
      {"denied", {"--mode", "deny"}, "signing denied"},
      {"timed out", {"--mode", "timeout"}, "signing request timed out"},
      {"bad phone signature",
       {"--mode", "phone-sign-bad", "--phone-seed", key.seed_hex},
       "returned signature did not verify against the key and digest"},
      {"short phone signature",
       {"--mode", "phone-sign", "--phone-seed", key.seed_hex, "--phone-sig", "short"},
       "returned signature was not 64 bytes"},
      {"protocol error",
       {"--mode", "protocol-error", "--error-code", "RateLimited", "--error-message", "slow"},
       "karveld request failed: protocol error: RateLimited: slow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Standin daemon(c.standin);
    const CallResult r = run_call(config_for(key, daemon.socket_path()), k_commit);
    ASSERT_FALSE(r.result) << c.error;
    EXPECT_EQ(r.result.error(), c.error);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, "");
  }

  karvel::testing::TempDir dir;
  // The path sits in a fresh directory where nothing listens, so the connection fails and the
  // error names that path.
  const std::string absent = (dir.path() / "absent.sock").string();
  const CallResult unreachable = run_call(config_for(key, absent), k_commit);
  EXPECT_EQ(unreachable.result.error(),
            "cannot reach karveld at " + absent + ": connection refused or socket not found");
  EXPECT_EQ(unreachable.out, "");
}

TEST(RunGitSigning, StdinIsReadToItsEndEvenWhenTheKeyIsBad) {
  const PhoneKey key = phone_key(9);
  GitShimConfig config = config_for(key);
  config.fingerprint = "nope";
  // The writer runs on its own thread because a single write of this size blocks until the reader
  // drains it.
  const std::string big(200000, 'x');  // more than a pipe holds at once
  int in[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  std::thread writer([&] {
    std::size_t done = 0;
    while (done < big.size()) {
      const ssize_t n = ::write(in[1], big.data() + done, big.size() - done);
      // Stops on a write error so the thread can still close the pipe and be joined.
      if (n <= 0) break;
      done += std::size_t(n);
    }
    ::close(in[1]);
  });
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const auto result = karvel::testing::run_async([&] {
    // No status descriptor is given for this call.
    return run_git_signing(config, std::nullopt, SigningStreams{in[0], out[1]});
  });
  // join returns only once every byte has been written, which needs the call to have read them
  // despite the bad fingerprint.
  writer.join();
  EXPECT_EQ(result.error(), "invalid fingerprint \"nope\" (need 40 hex chars)");
  char probe;
  // End of file on stdin shows nothing was left unread.
  EXPECT_EQ(::read(in[0], &probe, 1), 0);
  for (int fd : {in[0], out[0], out[1]}) ::close(fd);
}

TEST(RunGitSigning, ClosedStdoutFailsAndWritesNoStatus) {
  const PhoneKey key = phone_key(9);
  Standin daemon({"--mode", "phone-sign", "--phone-seed", key.seed_hex});
  // Stdout's reader is gone (out_closed) while the daemon approves and signs.
  const CallResult r = run_call(config_for(key, daemon.socket_path()), k_commit, true, true);
  ASSERT_FALSE(r.result);
  // The message carries the system's text for EPIPE with its number.
  EXPECT_EQ(r.result.error(), "failed to write signature: Broken pipe (os error 32)");
  // The status line is not written once writing the signature has failed.
  EXPECT_EQ(r.status, "");
}

}  // namespace
}  // namespace karvel::git_gpg
