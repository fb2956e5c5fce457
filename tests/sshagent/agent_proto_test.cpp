/*
 * Tests for the SSH agent message codecs: SSH string reading with a cursor, sign requests,
 * identities answers, the Ed25519 signature blob, userauth request parsing, SSHSIG preimage
 * detection, and fingerprint and data-hash helpers. Inputs are built with the `Wire` helper so
 * each case differs from a valid message by one field. Parsers are expected to return an empty
 * result rather than throw on any short, overlong or malformed input. Round-trip checks compare
 * encoders against the same `Wire` bytes.
 */
#include "sshagent/agent_proto.hpp"

#include <gtest/gtest.h>

#include <initializer_list>

#include "base/hex.hpp"
#include "support/ssh_wire.hpp"

namespace karvel::sshagent {
namespace {

// Builds SSH wire bytes: u32 fields, raw bytes, and u32-prefixed strings.
using testing::Wire;

Bytes bytes(std::string_view s) {
  return base::to_bytes(s);
}

TEST(AgentReadSshString, MovesTheCursorOnlyOnSuccess) {
  // Layout: "ab" takes 4 + 2 = 6 bytes, "" takes 4 more (cursor 10), then a length of 5 followed
  // by only 2 bytes.
  const Bytes data = Wire{}.str("ab").str("").u32(5).raw("xy").out;
  std::size_t cursor = 0;
  EXPECT_EQ(read_ssh_string(data, cursor), bytes("ab"));
  EXPECT_EQ(cursor, 6u);
  EXPECT_EQ(read_ssh_string(data, cursor), Bytes{});
  EXPECT_EQ(cursor, 10u);
  // A string that announces more bytes than remain fails and leaves the cursor at 10, so the
  // caller can report the error at the right place.
  EXPECT_EQ(read_ssh_string(data, cursor), std::nullopt);  // announces 5, holds 2
  EXPECT_EQ(cursor, 10u);
  std::size_t past_end = data.size() + 1;
  // A cursor already past the end is refused rather than read from.
  EXPECT_EQ(read_ssh_string(data, past_end), std::nullopt);
}

TEST(AgentSignRequest, ParsesAndRoundTrips) {
  const Bytes payload = Wire{}.str("key").str("data").u32(k_flag_rsa_sha2_512).out;
  auto r = parse_sign_request(payload);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->key_blob, bytes("key"));
  EXPECT_EQ(r->data, bytes("data"));
  // `k_flag_rsa_sha2_512` is the flags value 4; flags are carried as a plain u32.
  EXPECT_EQ(r->flags, 4u);
  EXPECT_EQ(encode_sign_request(*r), payload);
  // Empty key and data are the caller's to judge.
  EXPECT_TRUE(parse_sign_request(Wire{}.str("").str("").u32(0).out));
}

TEST(AgentSignRequest, RefusesMissingOrTrailingBytes) {
  const Bytes good = Wire{}.str("key").str("data").u32(0).out;
  Bytes trailing = good;
  trailing.push_back(0);
  struct Case {
    const char* name;
    Bytes payload;
  };
  // Each case breaks one framing rule: too few bytes, one extra byte, or a string length larger
  // than what follows.
  const Case cases[] = {
      {"empty", {}},
      {"flags cut to 3 bytes", Bytes(good.begin(), good.end() - 1)},
      {"trailing byte", trailing},
      {"data length beyond the payload", Wire{}.str("key").u32(100).raw("data").u32(0).out},
      {"key length beyond the payload", Wire{}.u32(0xffffffff).out},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parse_sign_request(c.payload));
  }
}

TEST(AgentIdentitiesAnswer, ParsesEntriesAndIgnoresTrailingBytes) {
  auto r = parse_identities_answer(
      Wire{}.u32(2).str("k1").str("c1").str("k2").str("\xff").raw("zz").out);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0], (AgentIdentity{bytes("k1"), bytes("c1")}));
  EXPECT_EQ((*r)[1], (AgentIdentity{bytes("k2"), Bytes{0xff}}));

  auto empty = parse_identities_answer(Wire{}.u32(0).raw("anything").out);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(AgentIdentitiesAnswer, RefusesShortOrOverstatedPayloads) {
  struct Case {
    const char* name;
    Bytes payload;
  };
  const Case cases[] = {
      {"count cut to 3 bytes", {0, 0, 0}},
      {"second entry missing", Wire{}.u32(2).str("k1").str("c1").out},
      {"comment missing", Wire{}.u32(1).str("k1").out},
      {"four billion entries in 12 bytes", Wire{}.u32(0xffffffff).u32(0).u32(0).out},
      {"12 bytes cannot hold 2 entries", Wire{}.u32(2).u32(0).u32(0).u32(0).out},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parse_identities_answer(c.payload));
  }
}

TEST(AgentIdentitiesAnswer, EncodesCountThenEntries) {
  const std::vector<AgentIdentity> ids{{bytes("k"), bytes("c")}, {Bytes{}, Bytes{}}};
  const Bytes want = Wire{}.u32(2).str("k").str("c").str("").str("").out;
  EXPECT_EQ(encode_identities_answer(ids), want);
  EXPECT_EQ(parse_identities_answer(want), ids);
  // An empty list still encodes its zero count.
  EXPECT_EQ(encode_identities_answer({}), (Bytes{0, 0, 0, 0}));
}

TEST(AgentSignResponse, IsAlways87Bytes) {
  std::array<std::uint8_t, 64> sig{};
  for (std::size_t i = 0; i < sig.size(); ++i) sig[i] = std::uint8_t(i);
  const Bytes got = encode_ed25519_signature(sig);
  Wire want;
  // The blob is a u32 total length 0x53 (83 = 4 + 11 for "ssh-ed25519" + 4 + 64), then the
  // algorithm string and the 64-byte signature. That makes 4 + 83 = 87 bytes.
  want.u32(0x53).str("ssh-ed25519").u32(64);
  want.out.insert(want.out.end(), sig.begin(), sig.end());
  EXPECT_EQ(got.size(), 87u);
  EXPECT_EQ(got, want.out);
}

// A well-formed login request; each case below changes one thing.
struct Userauth {
  // The session id comes first in the signed data and must be non-empty.
  std::string session_id = "sid";
  // The message number is 50; other values are refused.
  std::uint8_t msg = 50;
  std::string user = "alice";
  std::string service = "ssh-connection";
  // The host-bound method requires `host_key` to be present and non-empty. Plain "publickey"
  // requires it to be absent.
  std::string method = std::string(k_hostbound_method);
  // The boolean must be exactly 1; both 0 and 2 are refused.
  std::uint8_t has_sig = 1;
  std::string algorithm = "ssh-ed25519";
  std::string key = "KEY";
  std::optional<std::string> host_key = "HOST";
  // Extra bytes appended after the last field; any non-empty trailer is refused.
  std::string trailer;

  // Fields are written in the order the parser reads them. `host_key` is written only when set, so
  // resetting it removes the field entirely.
  Bytes encode() const {
    Wire w;
    w.str(session_id)
        .byte(msg)
        .str(user)
        .str(service)
        .str(method)
        .byte(has_sig)
        .str(algorithm)
        .str(key);
    if (host_key) w.str(*host_key);
    return w.raw(trailer).out;
  }
};

TEST(AgentUserauthRequest, ParsesBothMethods) {
  auto hb = parse_userauth_request(Userauth{}.encode());
  ASSERT_TRUE(hb);
  EXPECT_EQ(hb->session_id, bytes("sid"));
  EXPECT_EQ(hb->user, "alice");
  EXPECT_EQ(hb->service, "ssh-connection");
  EXPECT_EQ(hb->algorithm, bytes("ssh-ed25519"));
  EXPECT_EQ(hb->key_blob, bytes("KEY"));
  EXPECT_EQ(hb->host_key, bytes("HOST"));

  Userauth plain;
  plain.method = "publickey";
  plain.host_key.reset();
  // Valid UTF-8 with spaces is accepted. The refusal cases show that tabs, DEL, C1 controls and
  // invalid UTF-8 are not.
  plain.user = "J\xc3\xb6rg de Vries";  // non-ASCII and spaces are fine
  auto pk = parse_userauth_request(plain.encode());
  ASSERT_TRUE(pk);
  EXPECT_EQ(pk->user, plain.user);
  EXPECT_FALSE(pk->host_key);
}

TEST(AgentUserauthRequest, RefusesMalformedRequests) {
  struct Case {
    const char* name;
    Userauth u;
  };
  std::vector<Case> cases;
  // Each case starts from the valid default and applies one change, so a refusal can only come
  // from that change.
  auto add = [&](const char* name, auto change) {
    Userauth u;
    change(u);
    cases.push_back({name, u});
  };
  add("empty session id", [](Userauth& u) { u.session_id.clear(); });
  add("not message 50", [](Userauth& u) { u.msg = 51; });
  add("empty user", [](Userauth& u) { u.user.clear(); });
  add("user with tab", [](Userauth& u) { u.user = "al\tice"; });
  add("user with C1 control", [](Userauth& u) { u.user = "al\xc2\x85ice"; });
  add("user with DEL", [](Userauth& u) { u.user = "al\x7fice"; });
  add("user not utf-8", [](Userauth& u) { u.user = "al\xffice"; });
  add("other service", [](Userauth& u) { u.service = "ssh-userauth"; });
  // The service name is compared case-sensitively and must be exactly "ssh-connection".
  add("service case", [](Userauth& u) { u.service = "SSH-connection"; });
  add("password method", [](Userauth& u) { u.method = "password"; });
  add("boolean 0", [](Userauth& u) { u.has_sig = 0; });
  add("boolean 2", [](Userauth& u) { u.has_sig = 2; });
  add("empty algorithm", [](Userauth& u) { u.algorithm.clear(); });
  add("empty key", [](Userauth& u) { u.key.clear(); });
  add("empty host key", [](Userauth& u) { u.host_key = ""; });
  add("host-bound without host key", [](Userauth& u) { u.host_key.reset(); });
  add("publickey with host key", [](Userauth& u) { u.method = "publickey"; });
  add("trailing byte", [](Userauth& u) { u.trailer = "x"; });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parse_userauth_request(c.u.encode()));
  }

  const Bytes full = Userauth{}.encode();
  // Every strict prefix of a valid request is refused, from the empty input up to one byte short.
  for (std::size_t n = 0; n < full.size(); ++n)
    EXPECT_FALSE(parse_userauth_request(ByteView(full).first(n))) << "cut to " << n;
}

TEST(AgentSshsig, PreimageAndSignKind) {
  const Bytes preimage =
      Wire{}.raw("SSHSIG").str("git").str("").str("sha512").str("HASH").raw("extra").out;
  auto p = parse_sshsig_preimage(preimage);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->namespace_, bytes("git"));
  EXPECT_EQ(p->hash_algorithm, bytes("sha512"));
  EXPECT_EQ(ssh_sign_kind(preimage), SshSignKind::SshSigning);

  const Bytes no_hash = Wire{}.raw("SSHSIG").str("git").str("").str("sha512").out;
  EXPECT_FALSE(parse_sshsig_preimage(no_hash));
  // The kind is decided by the "SSHSIG" prefix alone, so a preimage that fails to parse still
  // counts as signing.
  EXPECT_EQ(ssh_sign_kind(no_hash), SshSignKind::SshSigning);

  const Bytes five = bytes("SSHSI");
  EXPECT_FALSE(parse_sshsig_preimage(five));
  // Five bytes cannot hold the six-byte prefix, so they count as authentication, as does empty
  // data.
  EXPECT_EQ(ssh_sign_kind(five), SshSignKind::SshAuth);
  EXPECT_EQ(ssh_sign_kind({}), SshSignKind::SshAuth);
  EXPECT_EQ(to_string(SshSignKind::SshSigning), "SshSigning");
  EXPECT_EQ(to_string(SshSignKind::SshAuth), "SshAuth");
}

TEST(AgentDigests, FingerprintAndSigningDataHash) {
  EXPECT_EQ(ssh_fingerprint({}), "SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU");
  // "SHA256:" is 7 characters plus 43 of unpadded base64 for a 32-byte digest, 50 in total.
  EXPECT_EQ(ssh_fingerprint(bytes("abc")).size(), 50u);
  SignRequest r;
  r.data = bytes("abc");
  EXPECT_EQ(signing_data_hash(r),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::string out = "x";
  // `append_hex` appends to existing text using lowercase two-digit pairs, keeping leading zeros.
  base::append_hex(out, Bytes{0x00, 0x0f, 0xa0, 0xff});
  EXPECT_EQ(out, "x000fa0ff");
}

}  // namespace
}  // namespace karvel::sshagent
