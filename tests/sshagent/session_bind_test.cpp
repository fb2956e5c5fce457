/*
 * Tests verification of the session-bind extension payload against destination pins, parsing of
 * the hostbound userauth data a client asks the agent to sign, and the choice of a verified
 * destination from a pin list. One group replays a login captured from OpenSSH as fixture files
 * and tampers single bytes of it. The other groups build payloads with Wire: Bind holds each field
 * of a valid binding from a Host, a case mutates one field, and encode serialises it again. Each
 * case expects one BindingError, so the tests also fix which check fires first.
 */
#include "sshagent/session_bind.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "base/base64.hpp"
#include "base/hex.hpp"
#include "crypto/sha.hpp"
#include "support/ed25519_key.hpp"
#include "support/ssh_wire.hpp"

namespace karvel::sshagent {
namespace {

Bytes bytes(std::string_view s) {
  return base::to_bytes(s);
}

using testing::Wire;

// Reads the fixture as binary from the source tree; a missing file records a test failure but
// still returns empty text, so the test runs on.
std::string fixture_text(const char* name) {
  std::ifstream in(std::string(KARVEL_SOURCE_DIR) + "/tests/sshagent/fixtures/" + name,
                   std::ios::binary);
  EXPECT_TRUE(in) << name;
  return {std::istreambuf_iterator<char>(in), {}};
}
Bytes fixture(const char* name) {
  return bytes(fixture_text(name));
}
// Returns the white-space-separated word at zero-based index word by extracting word + 1 tokens;
// index 1 picks the base64 field of a public key line.
std::string first_word(const std::string& s, std::size_t word = 0) {
  std::istringstream in(s);
  std::string w;
  for (std::size_t i = 0; i <= word; ++i) in >> w;
  return w;
}

using testing::ssh_ed25519_blob;

// An Ed25519 host with a fixed key; it signs session identifiers.
struct Host : testing::TestKey {
  using TestKey::TestKey;
  // Copies the fixed-size signature into Bytes so it can be wrapped in SSH wire strings.
  Bytes sign(ByteView msg) const {
    const auto sig = TestKey::sign(msg);
    return Bytes(sig.begin(), sig.end());
  }
};

// One session-bind payload, field by field. The defaults form a binding that verifies against a
// pin for the same host, and each case changes fields before encode.
struct Bind {
  std::string name = std::string(k_session_bind_extension);
  Bytes host_key;
  // 32 bytes of 0x5a, a session identifier length the tests show is accepted.
  Bytes session_id = Bytes(32, 0x5a);
  Bytes signature_blob;
  // The forwarding flag byte written after the four strings; 0 means not forwarded.
  Bytes tail{0};

  // Members initialise in declaration order, so session_id already holds its bytes when
  // signature_blob signs it. Moving session_id below signature_blob would sign an unconstructed
  // vector.
  Bind(const Host& h) : host_key(h.blob()), signature_blob(sig_blob(h.sign(session_id))) {}
  static Bytes sig_blob(ByteView sig) { return Wire{}.str("ssh-ed25519").str(sig).out; }
  // tail is appended raw, not as a string, so cases can drop the flag or add a second byte.
  Bytes encode() const {
    Wire w;
    w.str(name).str(host_key).str(session_id).str(signature_blob);
    w.out.insert(w.out.end(), tail.begin(), tail.end());
    return w.out;
  }
};

// Builds the data a client signs for public key user authentication. It holds the session id,
// message byte 50, the user, the "ssh-connection" service, the method, boolean 1 for a signed
// request, the algorithm and the user key blob. The host key is appended only for
// k_hostbound_method, so passing "publickey" gives the plain form.
Bytes hostbound_data(ByteView session_id, std::string_view user, ByteView user_key,
                     ByteView host_key, std::string_view method = k_hostbound_method) {
  Wire w;
  w.str(session_id)
      .byte(50)
      .str(user)
      .str("ssh-connection")
      .str(method)
      .byte(1)
      .str("ssh-ed25519")
      .str(user_key);
  if (method == k_hostbound_method) w.str(host_key);
  return w.out;
}

// The login OpenSSH made through a recording agent (see capture_session_bind.py).
struct Captured {
  // Fields load in declaration order: host_blob is the decoded second word of host_key.pub, and
  // user is the first word of user.txt.
  Bytes bind = fixture("session_bind.bin");
  SignRequest sign = *parse_sign_request(fixture("sign_request.bin"));
  Bytes host_blob = *base::base64_decode(first_word(fixture_text("host_key.pub"), 1));
  std::string user = first_word(fixture_text("user.txt"));
  DestinationPin pin{host_blob, user, "capture host"};
  // The three inputs a sign check takes: binding payload, data to sign, and the key asked to sign
  // it.
  SignCheckInput input() const { return {bind, sign.data, sign.key_blob}; }
};

TEST(SessionBindCaptured, OpenSshBindingAndLoginAreProved) {
  Captured c;
  // Verification against the pin yields the bound host key and session id, which the parsed login
  // must repeat.
  auto bound = verify_session_bind(c.bind, &c.pin);
  ASSERT_TRUE(bound) << to_string(bound.error());
  EXPECT_TRUE(std::ranges::equal(bound->host_key_blob, c.host_blob));

  auto login = parse_userauth_request(c.sign.data);
  ASSERT_TRUE(login);
  EXPECT_EQ(login->host_key, c.host_blob);
  EXPECT_TRUE(std::ranges::equal(login->session_id, bound->session_id));

  // The non-matching pin comes first, so the check must pass over it to select the captured one.
  const DestinationPin other_host{Host(9).blob(), c.user, "elsewhere"};
  const DestinationPin pins[] = {other_host, c.pin};
  auto dest = check_hostbound_for_sign(c.input(), pins);
  ASSERT_TRUE(dest);
  EXPECT_EQ(dest->label, "capture host");
  EXPECT_EQ(dest->remote_user, c.user);
  // The fingerprint OpenSSH prints for the host key.
  EXPECT_EQ(dest->host_key_fingerprint, first_word(fixture_text("host_key.fingerprint")));
  // The expected session_hash is the hex text of the SHA-256 of the bound session identifier.
  std::string session_hash;
  base::append_hex(session_hash, crypto::sha256(bound->session_id));
  EXPECT_EQ(dest->session_hash, session_hash);
  EXPECT_EQ(debug_string(*dest), "VerifiedDestination { label: \"capture host\", remote_user: \"" +
                                     c.user + "\", host_key_fingerprint: \"" +
                                     dest->host_key_fingerprint + "\", session_hash: \"" +
                                     session_hash + "\" }");
}

TEST(SessionBindCaptured, TamperedCopiesAreRefused) {
  Captured c;
  // Offsets into the captured payload: name string (4+24), host key string (4+51), then the
  // session identifier string; the signature blob ends one byte before the end.
  const std::size_t session_id_at = 4 + 24 + 4 + 51 + 4;
  struct Case {
    const char* name;
    std::size_t offset;
    std::uint8_t value;
    BindingError want;
  };
  // size() - 1 is the forwarding flag and size() - 2 the last signature byte. 4 + 24 + 4 + 50 is
  // the last host key byte, and offset 4 is the extension name's first character.
  const Case cases[] = {
      {"session identifier byte", session_id_at, 0, BindingError::BadBindingSignature},
      {"last signature byte", c.bind.size() - 2, 0, BindingError::BadBindingSignature},
      {"host key byte", 4 + 24 + 4 + 50, 0, BindingError::HostKeyMismatch},
      {"forwarded", c.bind.size() - 1, 1, BindingError::ForwardedSession},
      {"forwarding byte 2", c.bind.size() - 1, 2, BindingError::MalformedBinding},
      {"extension name", 4, 'S', BindingError::MalformedBinding},
  };
  for (const auto& t : cases) {
    Bytes bad = c.bind;
    // A value of 0 means flip the byte's low bit; any other value overwrites the byte, so
    // "forwarded" sets the flag to exactly 1.
    bad[t.offset] ^= t.value == 0 ? 0x01 : 0;
    if (t.value != 0) bad[t.offset] = t.value;
    auto r = verify_session_bind(bad, &c.pin);
    ASSERT_FALSE(r) << t.name;
    EXPECT_EQ(r.error(), t.want) << t.name << ": " << to_string(r.error());
    // A refused binding proves no login.
    const DestinationPin pins[] = {c.pin};
    EXPECT_FALSE(check_hostbound_for_sign({bad, c.sign.data, c.sign.key_blob}, pins)) << t.name;
  }

  // Even one zero byte after the forwarding flag is refused as malformed.
  Bytes trailing = c.bind;
  trailing.push_back(0);
  EXPECT_EQ(verify_session_bind(trailing, &c.pin).error(), BindingError::MalformedBinding);

  // The login itself, tampered: other user in the pin, other key asked to sign, other session.
  DestinationPin wrong_user = c.pin;
  wrong_user.remote_user = "someone-else";
  EXPECT_EQ(parse_hostbound_userauth(c.input(), &wrong_user).error(), BindingError::UserMismatch);

  const Bytes other_key = Host(7).blob();
  EXPECT_EQ(parse_hostbound_userauth({c.bind, c.sign.data, other_key}, &c.pin).error(),
            BindingError::KeyMismatch);

  Bytes other_session = c.sign.data;
  // Byte 4 is the first byte of the session identifier after its length prefix, so the login now
  // names another session.
  other_session[4] ^= 0x80;
  EXPECT_EQ(parse_hostbound_userauth({c.bind, other_session, c.sign.key_blob}, &c.pin).error(),
            BindingError::SessionMismatch);
}

TEST(SessionBind, ChecksInOrderWithTheirCodes) {
  const Host host(1);
  const DestinationPin pin{host.blob(), "alice", "prod"};
  // Turns a verification result into nullopt or its error code so one expectation compares both
  // outcomes.
  auto code = [&](const Bind& b, const DestinationPin* p) {
    auto r = verify_session_bind(b.encode(), p);
    return r ? std::optional<BindingError>{} : std::optional<BindingError>{r.error()};
  };
  using enum BindingError;
  EXPECT_EQ(code(Bind(host), &pin), std::nullopt);
  // A binding that verifies still fails with no pin to check it against.
  EXPECT_EQ(code(Bind(host), nullptr), NoDestination);

  struct Case {
    const char* name;
    void (*change)(Bind&, const Host&);
    std::optional<BindingError> want;
  };
  // A 64-byte session id passes, while 65 bytes or an empty one is refused. Framing errors (a
  // one-character-short extension name, no flag, two trailing bytes, flag value 2) are
  // MalformedBinding, a non-Ed25519 or truncated host key is BadHostKey, and a well-formed foreign
  // host is HostKeyMismatch.
  const Case cases[] = {
      {"64-byte session id",
       [](Bind& b, const Host& h) {
         b.session_id = Bytes(64, 1);
         b.signature_blob = Bind::sig_blob(h.sign(b.session_id));
       },
       std::nullopt},
      {"65-byte session id",
       [](Bind& b, const Host& h) {
         b.session_id = Bytes(65, 1);
         b.signature_blob = Bind::sig_blob(h.sign(b.session_id));
       },
       MalformedBinding},
      {"empty session id",
       [](Bind& b, const Host& h) {
         b.session_id = {};
         b.signature_blob = Bind::sig_blob(h.sign(b.session_id));
       },
       MalformedBinding},
      {"other extension", [](Bind& b, const Host&) { b.name = "session-bind@openssh.co"; },
       MalformedBinding},
      {"no forwarding byte", [](Bind& b, const Host&) { b.tail = {}; }, MalformedBinding},
      {"two bytes after signature",
       [](Bind& b, const Host&) {
         b.tail = {0, 0};
       },
       MalformedBinding},
      {"forwarded", [](Bind& b, const Host&) { b.tail = {1}; }, ForwardedSession},
      {"forwarding byte 2", [](Bind& b, const Host&) { b.tail = {2}; }, MalformedBinding},
      {"RSA host key",
       [](Bind& b, const Host&) {
         // A well-formed RSA blob, exponent plus 256-byte modulus, that is still refused because
         // it is not Ed25519.
         b.host_key = Wire{}.str("ssh-rsa").str("\x01\x00\x01").str(Bytes(256, 7)).out;
       },
       BadHostKey},
      {"host key one byte short", [](Bind& b, const Host&) { b.host_key.pop_back(); }, BadHostKey},
      {"other Ed25519 host", [](Bind& b, const Host&) { b.host_key = Host(2).blob(); },
       HostKeyMismatch},
      {"signature by another key",
       [](Bind& b, const Host&) { b.signature_blob = Bind::sig_blob(Host(2).sign(b.session_id)); },
       BadBindingSignature},
      {"byte after signature", [](Bind& b, const Host&) { b.signature_blob.push_back(0); },
       BadBindingSignature},
      {"63-byte signature",
       [](Bind& b, const Host& h) {
         // A 63-byte signature, an ed448-typed blob, a too-short blob and an extra byte inside the
         // blob are all BadBindingSignature, not MalformedBinding.
         b.signature_blob = Bind::sig_blob(ByteView(h.sign(b.session_id)).first(63));
       },
       BadBindingSignature},
      {"signature blob of other type",
       [](Bind& b, const Host& h) {
         b.signature_blob = Wire{}.str("ssh-ed448").str(h.sign(b.session_id)).out;
       },
       BadBindingSignature},
      {"short signature blob",
       [](Bind& b, const Host&) {
         b.signature_blob = {0, 0};
       },
       BadBindingSignature},
      // Signature over "session-id" with a prefix is not accepted: exactly the bytes.
      {"signature over more",
       [](Bind& b, const Host& h) {
         Bytes m = b.session_id;
         m.push_back(0);
         b.signature_blob = Bind::sig_blob(h.sign(m));
       },
       BadBindingSignature},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bind b(host);
    c.change(b, host);
    EXPECT_EQ(code(b, &pin), c.want);
  }

  // A 3-byte payload and 4097 zero bytes are refused. big has well-formed fields, but its 4096
  // extra name characters push the encoded payload past 4096 bytes.
  EXPECT_EQ(verify_session_bind(Bytes(3, 0), &pin).error(), MalformedBinding);
  EXPECT_EQ(verify_session_bind(Bytes(4097, 0), &pin).error(), MalformedBinding);
  Bind big(host);
  big.tail = {0};
  big.name.append(4096, 'x');
  EXPECT_EQ(code(big, &pin), MalformedBinding);
}

TEST(SessionBind, PinTextsAreCheckedFirst) {
  const Host host(1);
  const Bytes payload = Bind(host).encode();
  struct Case {
    const char* name;
    std::string label, user;
    bool ok;
  };
  // Pin label and user may be 1024 bytes and UTF-8; 1025 bytes, empty text, line breaks, C1
  // controls and DEL are refused.
  const Case cases[] = {
      {"longest label and user", std::string(1024, 'l'), std::string(1024, 'u'), true},
      {"UTF-8 label", "Caf\xc3\xa9 prod", "alice", true},
      {"label too long", std::string(1025, 'l'), "alice", false},
      {"user too long", "prod", std::string(1025, 'u'), false},
      {"empty label", "", "alice", false},
      {"empty user", "prod", "", false},
      {"line break in the user", "prod", "ali\nce", false},
      {"C1 control in the label", "pr\xc2\x85od", "alice", false},
      {"DEL in the label", "pr\x7fod", "alice", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DestinationPin pin{host.blob(), c.user, c.label};
    auto bind = verify_session_bind(payload, &pin);
    // This 3-byte payload would otherwise be MalformedBinding, so BadDestinationText from it shows
    // the pin texts are checked before the payload is parsed.
    auto bad_payload = verify_session_bind(Bytes(3, 0), &pin);
    if (c.ok) {
      EXPECT_TRUE(bind) << c.label.size() << "/" << c.user.size();
    } else {
      EXPECT_EQ(bind.error(), BindingError::BadDestinationText) << c.label << "/" << c.user;
      EXPECT_EQ(bad_payload.error(), BindingError::BadDestinationText);
    }
  }
}

TEST(SessionBind, SmallOrderHostKeyIsRefused) {
  // The identity point as host key, with a signature (R = identity, S = 0) that a lax
  // verifier accepts for every message.
  Bytes identity(32, 0);
  identity[0] = 1;
  Bytes sig(64, 0);
  sig[0] = 1;
  const DestinationPin pin{ssh_ed25519_blob(identity), "alice", "prod"};
  const Bytes payload = Wire{}
                            .str(k_session_bind_extension)
                            .str(pin.host_key_blob)
                            .str(Bytes(32, 3))
                            .str(Bind::sig_blob(sig))
                            .byte(0)
                            .out;
  // The host key matches the pin byte for byte, yet the forgery is refused, and reported as a
  // signature failure.
  EXPECT_EQ(verify_session_bind(payload, &pin).error(), BindingError::BadBindingSignature);
}

TEST(HostboundUserauth, ChecksInOrderWithTheirCodes) {
  const Host host(1);
  const Host user_key(3);
  const Bind bind(host);
  const Bytes payload = bind.encode();
  const DestinationPin pin{host.blob(), "alice", "prod"};
  const Bytes user_blob = user_key.blob();
  // Defaults to a well-formed hostbound login by alice for the bound session, user key and host.
  auto data = [&](std::string_view user = "alice") {
    return hostbound_data(bind.session_id, user, user_blob, host.blob());
  };
  auto code = [&](ByteView bind_payload, ByteView signed_data, ByteView key,
                  const DestinationPin* p) -> std::optional<BindingError> {
    auto r = parse_hostbound_userauth({bind_payload, signed_data, key}, p);
    if (r) return std::nullopt;
    return r.error();
  };
  using enum BindingError;
  const Bytes good = data();
  EXPECT_EQ(code(payload, good, user_blob, &pin), std::nullopt);
  EXPECT_EQ(code(payload, good, user_blob, nullptr), NoDestination);
  // An empty binding payload fails before the login data is examined.
  EXPECT_EQ(code({}, good, user_blob, &pin), MalformedBinding);  // no accepted binding

  DestinationPin rsa_pin = pin;
  // A pin whose host key is not Ed25519 gives BadHostKey even when the binding payload is valid.
  rsa_pin.host_key_blob = Wire{}.str("ssh-rsa").str("e").str("n").out;
  EXPECT_EQ(code(payload, good, user_blob, &rsa_pin), BadHostKey);
  EXPECT_EQ(code(payload, good, Wire{}.str("ssh-rsa").out, &pin), BadUserKey);

  // resize pads with zeros to 4097 bytes, and signed data that long is refused as
  // MalformedBinding.
  Bytes big = good;
  big.resize(4097);
  EXPECT_EQ(code(payload, big, user_blob, &pin), MalformedBinding);

  struct Case {
    const char* name;
    Bytes data;
    BindingError want;
  };
  Bytes trailing = good;
  trailing.push_back(0);
  Bytes no_sig = good;
  // 4 + 32 session id, 1 message byte, 4 + 5 for "alice", 4 + 14 for "ssh-connection", 4 + 35 for
  // the method: 103, the offset of the boolean.
  const std::size_t bool_at = 4 + 32 + 1 + 4 + 5 + 4 + 14 + 4 + 35;
  no_sig[bool_at] = 0;
  // Each case alters one part of the login. The cut at bool_at + 1 + 6 keeps the boolean, the
  // algorithm's 4-byte length and 2 of its bytes, giving BadUserKey. Dropping the last byte cuts
  // inside the host key, giving MalformedUserauth.
  const Case cases[] = {
      {"publickey method", hostbound_data(bind.session_id, "alice", user_blob, {}, "publickey"),
       NotHostBound},
      {"other user", data("bob"), UserMismatch},
      {"other session", hostbound_data(Bytes(32, 1), "alice", user_blob, host.blob()),
       SessionMismatch},
      {"other host key", hostbound_data(bind.session_id, "alice", user_blob, Host(2).blob()),
       HostKeyMismatch},
      {"other user key", hostbound_data(bind.session_id, "alice", Host(4).blob(), host.blob()),
       KeyMismatch},
      {"trailing byte", trailing, MalformedUserauth},
      {"boolean 0", no_sig, MalformedUserauth},
      {"not message 50",
       [&] {
         Bytes d = good;
         // The byte after the 36-byte session id string is the message number.
         d[4 + 32] = 51;
         return d;
       }(),
       MalformedUserauth},
      {"algorithm ssh-rsa",
       Wire{}
           .str(bind.session_id)
           .byte(50)
           .str("alice")
           .str("ssh-connection")
           .str(k_hostbound_method)
           .byte(1)
           .str("ssh-rsa")
           .str(user_blob)
           .str(host.blob())
           .out,
       BadUserKey},
      {"cut inside algorithm", Bytes(good.begin(), good.begin() + bool_at + 1 + 6), BadUserKey},
      {"cut inside host key", Bytes(good.begin(), good.end() - 1), MalformedUserauth},
      {"empty", {}, MalformedUserauth},
  };
  for (const auto& c : cases) EXPECT_EQ(code(payload, c.data, user_blob, &pin), c.want) << c.name;
}

TEST(HostboundUserauth, FirstMatchingPinWins) {
  const Host host(1);
  const Host user_key(3);
  const Bind bind(host);
  const Bytes payload = bind.encode();
  const DestinationPin pins[] = {
      {Host(2).blob(), "bob", "other host"},
      {host.blob(), "alice", "alice at prod"},
      {host.blob(), "bob", "bob at prod"},
      {host.blob(), "bob", "bob again"},
  };
  const Bytes user_blob = user_key.blob();
  const Bytes data = hostbound_data(bind.session_id, "bob", user_blob, host.blob());
  // Pins two to four carry this host key; of the two for bob, the earlier one is returned.
  auto d = check_hostbound_for_sign({payload, data, user_blob}, pins);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->label, "bob at prod");
  EXPECT_EQ(d->host_key_fingerprint, ssh_fingerprint(host.blob()));
  // An empty pin list, or an empty binding payload, yields no destination.
  EXPECT_FALSE(check_hostbound_for_sign({payload, data, user_blob}, {}));
  EXPECT_FALSE(check_hostbound_for_sign({{}, data, user_blob}, pins));
}

// 51 = 4 + 11 for "ssh-ed25519" + 4 + 32 for the key.
TEST(AgentEd25519KeyBlob, AcceptsExactly51Bytes) {
  const Host h(5);
  auto key = parse_ed25519_key_blob(h.blob());
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, h.public_key);
  const Bytes blob = h.blob();
  Bytes longer = blob;
  longer.push_back(0);
  struct Case {
    const char* name;
    Bytes blob;
  };
  const Case cases[] = {
      {"empty", {}},
      {"one byte short", Bytes(blob.begin(), blob.end() - 1)},
      {"one byte over", longer},
      {"31-byte key and a stray byte", Wire{}.str("ssh-ed25519").str(Bytes(31, 1)).byte(0).out},
      {"other key type", Wire{}.str("ssh-ed25518").str(h.public_key).out},
      {"33-byte key", Wire{}.str("ssh-ed25519").str(Bytes(33, 1)).out},
  };
  // Every case is one byte or one type letter away from a valid blob and must still be refused.
  for (const auto& [name, c] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(parse_ed25519_key_blob(c)) << c.size();
  }
}

}  // namespace
}  // namespace karvel::sshagent
