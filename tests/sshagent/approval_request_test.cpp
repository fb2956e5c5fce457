/*
 * Tests for building approval requests from SSH agent sign requests, for signing on the backing
 * host and on a phone. Each test builds a `SignRequest`, sets `ApprovalOptions` and a
 * `SignSituation` (verified destination, session binding, caller context, local user), and checks
 * the category, title, body, intent, flags and context keys. Expected titles, bodies and intents
 * often come from the same describe and classify helpers the builders use, so the tests pin how
 * those helpers are combined. They also pin which context keys each path writes or leaves out.
 */
#include "sshagent/approval_request.hpp"

#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "base/hex.hpp"
#include "base/json_write.hpp"
#include "crypto/sha.hpp"
#include "support/ssh_wire.hpp"

namespace karvel::sshagent {
namespace {

namespace intent = protocol::intent;
using protocol::Context;
using protocol::RequestCategory;

using testing::Wire;

const Bytes k_key_blob = Wire{}.str("ssh-ed25519").str(std::string(32, 'k')).out;
const base::Uuid k_id{};

// A host-bound userauth request for user "deploy" with session id "sid" and asserted host key
// "HOSTKEY", wrapping `k_key_blob`.
Bytes hostbound_login() {
  return Wire{}
      .str("sid")
      .byte(50)
      .str("deploy")
      .str("ssh-connection")
      .str("publickey-hostbound-v00@openssh.com")
      .byte(1)
      .str("ssh-ed25519")
      .str(k_key_blob)
      .str("HOSTKEY")
      .out;
}

// Session ids and host keys appear in the context only as lowercase hex SHA-256, so expected
// values are computed the same way.
std::string hex_sha256(std::string_view s) {
  return base::hex_encode(crypto::sha256(base::as_bytes(s)));
}

TEST(BackingApprovalRequest, PlainLoginWithDefaults) {
  const SignRequest request{k_key_blob, hostbound_login(), 0};
  const std::string fp = ssh_fingerprint(k_key_blob);
  ApprovalOptions options;
  options.timeout_secs = 90;
  SignSituation situation;
  situation.local_user = "me";
  auto got = build_backing_approval_request(request, options, situation, k_id, "CHALLENGE");
  // With no verified destination, the title, body and intent come straight from classifying the
  // signed data with the fingerprint and local user.
  const auto described = classify_sign_data(request.data, fp, std::nullopt, "me");
  EXPECT_EQ(got.category, RequestCategory::SshAuth);
  EXPECT_EQ(got.title, described.title);
  EXPECT_EQ(got.body, described.body);
  EXPECT_EQ(got.intent, protocol::SignatureIntent(described.intent));
  EXPECT_EQ(got.timeout_secs, 90u);
  EXPECT_TRUE(got.allow_auto_approve);
  EXPECT_EQ(got.challenge, "CHALLENGE");
  // The backing path sets neither the requester pid nor the key reference nor the sign payload;
  // only the phone path fills the latter two.
  EXPECT_FALSE(got.requester_pid);
  EXPECT_FALSE(got.required_key_ref);
  EXPECT_FALSE(got.sign_payload);
  // The asserted host key from the request is hashed but marked unverified, because this situation
  // has no `VerifiedDestination`.
  const Context want{
      {"key_fingerprint", fp},
      {"signing_data_hash", signing_data_hash(request)},
      {"ssh_flags", std::uint64_t{0}},
      {"ssh_remote_user", "deploy"},
      {"ssh_session_hash", hex_sha256("sid")},
      {"ssh_destination_verified", false},
      {"ssh_asserted_host_key_hash", hex_sha256("HOSTKEY")},
      {"ssh_signing_location", "backing"},
  };
  EXPECT_EQ(got.context, want);
  // Flags must be stored as an unsigned JSON number; a signed 0 would compare equal but fail this
  // check.
  EXPECT_TRUE(got.context.at("ssh_flags").is_number_unsigned());
}

TEST(BackingApprovalRequest, CategoryApprovalAndLifetimeOptions) {
  const SignRequest sshsig{k_key_blob,
                           Wire{}.raw("SSHSIG").str("git").str("").str("sha512").str("h").out, 0};
  ApprovalOptions options;
  options.always_require_approval = true;
  options.wait_until_decided = true;
  auto got = build_backing_approval_request(sshsig, options, {}, k_id, "c");
  EXPECT_EQ(got.category, RequestCategory::SshSigning);
  EXPECT_EQ(got.title, "Sign git commit (SSHSIG)");
  // `always_require_approval` turns off auto-approval.
  EXPECT_FALSE(got.allow_auto_approve);
  // `wait_until_decided` adds the lifetime marker; without it the key is absent, not set to
  // another value.
  EXPECT_EQ(got.context.at("karvel.lifetime.v1"), "until_decided");
  EXPECT_FALSE(got.context.contains("karvel.ssh_caller.v1"));

  // "SSHSIG" that does not parse is still signing by its first bytes.
  const SignRequest broken{k_key_blob, base::to_bytes("SSHSIG"), 4};
  got = build_backing_approval_request(broken, {}, {}, k_id, "c");
  EXPECT_EQ(got.category, RequestCategory::SshSigning);
  EXPECT_EQ(got.title, "Sign SSH data");
  EXPECT_EQ(got.context.at("ssh_flags"), 4u);
  EXPECT_FALSE(got.context.contains("karvel.lifetime.v1"));
  // Data that is not a userauth request contributes no remote-user key.
  EXPECT_FALSE(got.context.contains("ssh_remote_user"));
}

TEST(BackingApprovalRequest, VerifiedDestinationCallerAndAgentauth) {
  const SignRequest request{k_key_blob, hostbound_login(), 0};
  const std::string fp = ssh_fingerprint(k_key_blob);
  const VerifiedDestination destination{"web1", "deploy", "SHA256:hostfp", hex_sha256("sid")};
  const CallerContext caller{"command", "uptime", "/usr/bin/ssh", "", std::nullopt, 77};
  const Bytes binding{0, 1, 255};
  // Aggregate order is destination pointer, session binding bytes, caller pointer, local user.
  SignSituation situation{&destination, binding, &caller, "me"};

  auto got = build_backing_approval_request(request, {}, situation, k_id, "c");
  EXPECT_EQ(got.category, RequestCategory::SshAuth);
  const auto shown = describe_ssh_connection(caller, "deploy@web1", false);
  // With a verified destination, the caller's "command" kind and the "deploy@web1" label replace
  // the classified title.
  EXPECT_EQ(got.title, "Run command on deploy@web1");
  EXPECT_EQ(got.body, shown.body);
  // The intent takes host and user from the verified destination, not from the signed data.
  EXPECT_EQ(got.intent, protocol::SignatureIntent(intent::SshAuth{fp, "web1", "deploy", "me"}));
  EXPECT_EQ(got.context.at("ssh_destination_verified_by_agent"), true);
  EXPECT_EQ(got.context.at("ssh_host_key_fingerprint"), "SHA256:hostfp");
  EXPECT_EQ(got.context.at("ssh_destination_label"), "web1");
  EXPECT_EQ(base::write_json_compact(got.context.at("ssh_session_binding_v1")),
            R"({"binding_message":[0,1,255]})");
  EXPECT_EQ(got.context.at("karvel.ssh_caller.v1"), caller_context_json(caller));
  // Verification by the agent is recorded in its own key; the asserted-destination entry stays
  // false.
  EXPECT_EQ(got.context.at("ssh_destination_verified"), false);  // the asserted entry stays
  EXPECT_FALSE(got.context.contains(std::string(k_agentauth_nonce_key)));

  // Without a caller context the description uses an empty one and no tag is written.
  situation.caller = nullptr;
  got = build_backing_approval_request(request, {}, situation, k_id, "c");
  EXPECT_EQ(got.title, "Connect to deploy@web1");
  EXPECT_FALSE(got.context.contains("karvel.ssh_caller.v1"));

  // agentauth_only replaces title and body once more, keeps the intent, and asks as Sudo.
  const SignRequest nonce{k_key_blob, Bytes(32, 0xab), 0};
  ApprovalOptions agentauth;
  agentauth.agentauth_only = true;
  got = build_backing_approval_request(nonce, agentauth, {}, k_id, "c");
  const std::string hash = signing_data_hash(nonce);
  EXPECT_EQ(got.category, RequestCategory::Sudo);
  // Without a remote host hint, the title names a configured remote.
  EXPECT_EQ(got.title, "Remote sudo authorization @ configured remote");
  EXPECT_EQ(got.body, agentauth_presentation(std::nullopt, fp, hash).body);
  EXPECT_EQ(got.context.at("agentauth_nonce_sha256"), hash);
  EXPECT_EQ(got.intent,
            protocol::SignatureIntent(classify_sign_data(nonce.data, fp, {}, "").intent));
}

TEST(PhoneApprovalRequest, KeyReferencePayloadAndContext) {
  const Bytes blob = Wire{}.str("ssh-ed25519").str(std::string(32, 'p')).out;
  const PhoneKeyRef key{"SHA256:phonefp", blob, "pixel"};
  const SignRequest request{blob, hostbound_login(), 2};
  const CallerContext caller{"tunnel", "", "", "backup", "op-9", 5};
  ApprovalOptions options;
  options.remote_host_hint = "db1";
  options.timeout_secs = 45;
  options.agentauth_only = true;
  SignSituation situation;
  situation.caller = &caller;
  situation.local_user = "me";

  auto got = build_phone_approval_request(request, key, options, situation, k_id, "c");
  // Phone requests are always `RemoteSign`, whatever the signed data is.
  EXPECT_EQ(got.category, RequestCategory::RemoteSign);
  EXPECT_EQ(got.timeout_secs, 45u);
  EXPECT_TRUE(got.allow_auto_approve);
  // On the phone path `agentauth_only` is ignored: the title comes from the userauth description,
  // and the host comes from `remote_host_hint`.
  EXPECT_EQ(got.title, "SSH authentication request");  // agentauth plays no part here
  EXPECT_EQ(got.intent,
            protocol::SignatureIntent(intent::SshAuth{"SHA256:phonefp", "db1", "deploy", "me"}));
  EXPECT_EQ(got.required_key_ref,
            (protocol::RequiredKeyRef{
                protocol::KeyAlgorithm::Ed25519,
                protocol::material::SshFingerprint{"SHA256:phonefp", base::base64_encode(blob)},
                std::string("pixel")}));
  ASSERT_TRUE(got.sign_payload);
  EXPECT_EQ(base::base64_decode(got.sign_payload->data), request.data);
  EXPECT_EQ(got.sign_payload->payload_type, "ssh-auth-challenge");
  // No display hash is set for phone payloads in these cases.
  EXPECT_EQ(got.sign_payload->display_hash, "");
  // The phone context leaves out the key fingerprint, data hash and flags that the backing path
  // writes.
  const Context want{
      {"ssh_remote_user", "deploy"},       {"ssh_session_hash", hex_sha256("sid")},
      {"ssh_destination_verified", false}, {"ssh_asserted_host_key_hash", hex_sha256("HOSTKEY")},
      {"ssh_signing_location", "phone"},   {"karvel.ssh_caller.v1", caller_context_json(caller)},
  };
  EXPECT_EQ(got.context, want);

  const VerifiedDestination destination{"web1", "deploy", "SHA256:hostfp", hex_sha256("sid")};
  const Bytes binding{9, 8};
  ApprovalOptions wait;
  wait.wait_until_decided = true;
  got = build_phone_approval_request(request, key, wait, {&destination, binding, &caller, "me"},
                                     k_id, "c");
  EXPECT_EQ(got.title, "Open SSH tunnel to deploy@web1");
  EXPECT_EQ(got.body, describe_ssh_connection(caller, "deploy@web1", true).body);
  EXPECT_EQ(got.intent,
            protocol::SignatureIntent(intent::SshAuth{"SHA256:phonefp", "web1", "deploy", "me"}));
  EXPECT_EQ(base::write_json_compact(got.context.at("ssh_session_binding_v1")),
            R"({"binding_message":[9,8]})");
  EXPECT_EQ(got.context.at("ssh_host_key_fingerprint"), "SHA256:hostfp");
  EXPECT_EQ(got.context.at("karvel.lifetime.v1"), "until_decided");
  // Even with a verified destination, the phone path adds the binding, the host key fingerprint
  // and the lifetime. It never adds the agent-verified flag or the destination label.
  for (const char* absent : {"key_fingerprint", "signing_data_hash", "ssh_flags",
                             "ssh_destination_verified_by_agent", "ssh_destination_label"})
    EXPECT_FALSE(got.context.contains(absent)) << absent;

  // Raw data goes out as an ssh-raw payload with a Generic intent.
  got = build_phone_approval_request({blob, base::to_bytes("nonce"), 0}, key, {}, {}, k_id, "c");
  EXPECT_EQ(got.sign_payload->payload_type, "ssh-raw");
  EXPECT_EQ(got.sign_payload->data, base::base64_encode(base::as_bytes("nonce")));
  // Data that is not a userauth request adds nothing but the signing location.
  EXPECT_EQ(got.context, (Context{{"ssh_signing_location", "phone"}}));
}

}  // namespace
}  // namespace karvel::sshagent
