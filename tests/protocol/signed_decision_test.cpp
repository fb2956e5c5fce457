/*
 * Checks verify_signed_decision_at against decisions signed with the test host seed. make_scenario
 * builds a request whose context carries a harness approval, plus a decision on it. sign_locally
 * signs decision_envelope of that decision, and each case then edits one thing and expects one
 * exact error. The case order shows which check fires first when two faults are present. A second
 * group has tests/support/sign_decision.py build and sign the envelope independently. A third
 * group uses libsodium to show that the two forged signatures would pass a looser verifier.
 */
#include "protocol/signed_decision.hpp"

#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>

#include "base/hex.hpp"
#include "crypto/ed25519.hpp"
#include "harness_fixture.hpp"
#include "protocol/harness.hpp"
#include "protocol/request_lifetime.hpp"
#include "support/python.hpp"

namespace karvel::protocol {
namespace {

using base::JsonValue;
using base::UtcTime;

constexpr const char* k_request_id = "01890a5d-ac96-774b-bcce-b302099a8057";
constexpr const char* k_other_id = "01890a5d-ac96-774b-bcce-b302099a8058";
constexpr const char* k_expiry = "2030-01-02T03:04:05.120Z";
constexpr const char* k_far_future = "9999-12-31T23:59:59Z";

// value() throws on text that does not parse, so this is only for the literals below.
UtcTime at(const char* text) {
  return base::parse_rfc3339(text).value();
}

// A fixed now makes every expiry comparison in ChecksInOrder independent of the real clock.
const UtcTime k_now = at("2030-01-01T00:00:00Z");

// The defaults give an approved CLI-override decision on route either, with an ordinary expiry and
// no lifetime entry. Cases change only the fields they test.
struct Options {
  Route route = Route::either;
  Decision decision = Decision::Approved;
  DecisionSource source = source::CliOverride{};
  const char* expires_at = k_expiry;
  std::optional<JsonValue> lifetime = std::nullopt;
};

struct Scenario {
  ApprovalRequest request;
  SignedHarnessDecision decision;
};

// Copies the decoded test seed into the 32-byte array that the ed25519 helpers take.
std::array<std::uint8_t, 32> seed() {
  std::array<std::uint8_t, 32> s{};
  auto bytes = base::hex_decode(testing::k_host_seed_hex).value();
  std::copy(bytes.begin(), bytes.end(), s.begin());
  return s;
}

// A request with a harness approval and the decision on it, signed over our own envelope.
Scenario make_scenario(const Options& o) {
  Scenario s;
  s.request.request_id = base::Uuid::parse(k_request_id).value();
  s.request.category = RequestCategory::AgentTool;
  s.request.challenge = "challenge-123";
  HarnessApproval approval = testing::sample_approval();
  approval.route = o.route;
  // EXPECT is used rather than ASSERT because this function returns a value. A failed insert still
  // lets the case run and fail later.
  EXPECT_TRUE(insert_harness_approval(s.request.context, approval));
  // The lifetime goes into the same context as the approval, so the verifier sees both.
  if (o.lifetime) s.request.context["karvel.lifetime.v1"] = *o.lifetime;

  s.decision.semantic_version = 1;
  s.decision.response.request_id = s.request.request_id;
  s.decision.response.decision = o.decision;
  s.decision.response.challenge_echo = s.request.challenge;
  s.decision.response.source = o.source;
  // The digest is computed from the same approval stored in the context, so an untouched scenario
  // passes the digest check.
  s.decision.execution_digest = compute_execution_digest(approval).value();
  s.decision.expires_at = at(o.expires_at);
  s.decision.host_key_ed25519 = testing::k_host_key_hex;
  return s;
}

// The first check confirms that the seed really yields the host key the decision names. A copy is
// then signed with version forced to 1 and the response signature removed. Edits made to d after
// signing therefore change what is verified but not what was signed.
void sign_locally(SignedHarnessDecision& d) {
  ASSERT_EQ(base::hex_encode(crypto::ed25519_public_key_from_seed(seed())),
            testing::k_host_key_hex);
  SignedHarnessDecision unsigned_form = d;
  unsigned_form.semantic_version = 1;
  unsigned_form.response.signature.reset();
  const auto envelope = decision_envelope(unsigned_form).value();
  d.signature_hex = base::hex_encode(crypto::ed25519_sign(seed(), envelope));
}

TEST(SignedDecision, ChecksInOrder) {
  using Edit = std::function<void(Scenario&)>;
  const Edit none = [](Scenario&) {};
  const Options approved{};
  Options until_decided;
  until_decided.lifetime = JsonValue("until_decided");
  until_decided.expires_at = k_far_future;

  // Copies a base Options value and applies one change, so each case reads as its base plus a
  // difference.
  auto with = [](Options o, auto change) {
    change(o);
    return o;
  };

  struct Case {
    const char* what;
    Options options;
    Edit after_signing;
    std::string error;  // empty: verifies
  };
  // An empty error string means the case must verify.
  const Case cases[] = {
      {"approved locally, route either", approved, none, ""},
      {"other request id", approved,
       [](Scenario& s) { s.decision.response.request_id = base::Uuid::parse(k_other_id).value(); },
       std::string("response request_id mismatch: expected ") + k_request_id + ", got " +
           k_other_id},
      {"request id checked before the approval", approved,
       [](Scenario& s) {
         s.decision.response.request_id = base::Uuid::parse(k_other_id).value();
         // Clearing the context as well still reports the request id, so the id is compared before
         // the approval is looked up.
         s.request.context.clear();
       },
       std::string("response request_id mismatch: expected ") + k_request_id + ", got " +
           k_other_id},
      {"challenge", approved, [](Scenario& s) { s.decision.response.challenge_echo += "x"; },
       "challenge mismatch in response"},
      {"no approval in context", approved,
       [](Scenario& s) { s.request.context.erase("karvel.harness.v1"); },
       "missing harness specification"},
      {"digest in context", approved,
       [](Scenario& s) { s.request.context["karvel.harness.sha256"] = std::string(64, '0'); },
       "execution digest mismatch"},
      {"host key in upper case", approved,
       [](Scenario& s) {
         // Upper-casing the same hex key fails, so the key is compared as exact text.
         for (auto& c : s.decision.host_key_ed25519) c = static_cast<char>(std::toupper(c));
       },
       "signed decision host/execution mismatch"},
      {"other digest", approved,
       [](Scenario& s) {
         // Swaps the first digest character for another hex digit, so only the digest differs from
         // what the verifier recomputes.
         s.decision.execution_digest[0] = s.decision.execution_digest[0] == 'a' ? 'b' : 'a';
       },
       "signed decision host/execution mismatch"},
      {"denied by timeout long expired",
       with(approved,
            [](Options& o) {
              o.decision = Decision::Denied;
              o.source = source::Timeout{};
              // A Timeout denial verifies even though its expiry is far before k_now.
              o.expires_at = "2001-01-01T00:00:00Z";
            }),
       none, ""},
      {"local approval for route phone", with(approved, [](Options& o) { o.route = Route::phone; }),
       none, "approval factor does not satisfy the requested route"},
      {"local approval for route local", with(approved, [](Options& o) { o.route = Route::local; }),
       none, ""},
      {"device approval for route phone",
       with(approved,
            [](Options& o) {
              o.route = Route::phone;
              o.source = source::Device{"phone-1"};
            }),
       none, ""},
      {"device approval for route local",
       with(approved,
            [](Options& o) {
              o.route = Route::local;
              o.source = source::Device{"phone-1"};
            }),
       none, "approval factor does not satisfy the requested route"},
      {"device without id, route either",
       with(approved, [](Options& o) { o.source = source::Device{""}; }), none,
       "approval factor does not satisfy the requested route"},
      {"device without id, route phone",
       with(approved,
            [](Options& o) {
              o.route = Route::phone;
              o.source = source::Device{""};
            }),
       none, "approval factor does not satisfy the requested route"},
      {"policy approval",
       with(approved, [](Options& o) { o.source = source::PolicyAutoApprove{"r1"}; }), none,
       "approval factor does not satisfy the requested route"},
      {"until decided with far-future expiry", until_decided, none, ""},
      {"far-future expiry without the extension",
       with(approved, [](Options& o) { o.expires_at = k_far_future; }), none,
       "signed decision lifetime mismatch (daemon upgrade required)"},
      {"until decided with a millisecond past the deadline",
       with(until_decided, [](Options& o) { o.expires_at = "9999-12-31T23:59:59.001Z"; }), none,
       "signed decision lifetime mismatch (daemon upgrade required)"},
      {"until decided with an ordinary expiry",
       with(until_decided, [](Options& o) { o.expires_at = k_expiry; }), none,
       "signed decision lifetime mismatch (daemon upgrade required)"},
      {"bad lifetime value", with(approved, [](Options& o) { o.lifetime = JsonValue(nullptr); }),
       none, "invalid karvel.lifetime.v1"},
      {"lifetime and route skipped for a denial",
       with(until_decided,
            [](Options& o) {
              // This denial has the until_decided lifetime with an ordinary expiry and route
              // phone, and it still verifies.
              o.decision = Decision::Denied;
              o.expires_at = k_expiry;
              o.route = Route::phone;
            }),
       none, ""},
      {"expiry equal to now",
       with(approved, [](Options& o) { o.expires_at = "2030-01-01T00:00:00Z"; }), none,
       "approval expired before consumption"},
      {"63-digit signature", approved, [](Scenario& s) { s.decision.signature_hex.pop_back(); },
       "bad signature"},
      {"63-byte signature", approved, [](Scenario& s) { s.decision.signature_hex.resize(126); },
       "bad signature size"},
      {"version 2", approved, [](Scenario& s) { s.decision.semantic_version = 2; },
       "unsupported decision semantics/signature"},
      {"version 2 with a malformed signature", approved,
       [](Scenario& s) {
         s.decision.semantic_version = 2;
         // A non-hex digit is reported before the version 2 check.
         s.decision.signature_hex[0] = 'z';
       },
       "bad signature"},
      {"response carrying a signature", approved,
       [](Scenario& s) { s.decision.response.signature = ReturnedSignature{}; },
       "unsupported decision semantics/signature"},
      {"challenge changed on both sides after signing", approved,
       [](Scenario& s) {
         // With the challenge changed on both sides the echo check passes, but the envelope no
         // longer matches the signed one. This shows the challenge is covered by the signature.
         s.decision.response.challenge_echo = s.request.challenge = "challenge-124";
       },
       "invalid daemon authorization signature"},
      {"device id changed after signing",
       with(approved, [](Options& o) { o.source = source::Device{"phone-1"}; }),
       [](Scenario& s) { s.decision.response.source = source::Device{"phone-2"}; },
       "invalid daemon authorization signature"},
      {"expiry fraction changed after signing", approved,
       [](Scenario& s) { s.decision.expires_at.nanoseconds += 1; },
       "invalid daemon authorization signature"},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh scenario, is signed before its edit, and is verified at k_now.
    Scenario s = make_scenario(c.options);
    sign_locally(s.decision);
    c.after_signing(s);
    auto r = verify_signed_decision_at(s.decision, s.request, k_now);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.what << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), c.error) << c.what;
    }
  }
}

TEST(SignedDecision, UsesTheSystemClock) {
  // One expiry long past and one far ahead check that verify_signed_decision reads the real clock.
  Scenario s = make_scenario(Options{.expires_at = "2001-01-01T00:00:00Z"});
  sign_locally(s.decision);
  EXPECT_EQ(verify_signed_decision(s.decision, s.request).error(),
            "approval expired before consumption");
  s = make_scenario(Options{.expires_at = "9000-01-01T00:00:00Z"});
  sign_locally(s.decision);
  EXPECT_TRUE(verify_signed_decision(s.decision, s.request));
}

// Runs tests/support/sign_decision.py, which builds the envelope from the decision object
// given here in JSON (written by hand, not by our JSON forms) and signs it with python3-nacl.
struct PythonSignature {
  std::string signature_hex;
  std::string envelope_hex;
};

// Writes the seed, the decision JSON and the forge mode to input.json in a temporary directory. It
// then runs the script on that path and reads signature_hex and envelope_hex from its JSON output.
// A null forge asks for an honest signature.
PythonSignature sign_with_python(const JsonValue& decision_json, const char* forge) {
  JsonValue input = JsonValue::object();
  input["seed_hex"] = testing::k_host_seed_hex;
  input["decision"] = decision_json;
  input["forge"] = forge == nullptr ? JsonValue(nullptr) : JsonValue(forge);
  const karvel::testing::TempDir dir;
  const std::string path = (dir.path() / "input.json").string();
  std::ofstream(path) << input.dump();
  const std::string out = karvel::testing::python_output("sign_decision.py", path);
  const JsonValue result = JsonValue::parse(out);
  return {result.at("signature_hex").get<std::string>(),
          result.at("envelope_hex").get<std::string>()};
}

TEST(SignedDecision, VerifiesWhatAnIndependentSignerSigned) {
  struct Case {
    const char* what;
    Options options;
    const char* source_json;
    const char* decision_name;
    const char* expires_text;   // as the signer writes it
    bool null_signature_entry;  // signer adds "signature": null to the response
    const char* forge;
    bool verifies;
  };
  const Case cases[] = {
      {"local approval", Options{}, R"("CliOverride")", "Approved", k_expiry, false, nullptr, true},
      {"device approval, microseconds",
       Options{.source = source::Device{"phone-\xC3\xA9"},
               .expires_at = "2030-01-02T03:04:05.000001Z"},
       R"({"Device":{"device_id":"phone-é"}})", "Approved", "2030-01-02T03:04:05.000001Z", false,
       nullptr, true},
      {"denial by a button without token",
       Options{.decision = Decision::Denied,
               .source = source::NotificationButton{"apns", std::nullopt}},
       R"({"NotificationButton":{"backend":"apns","device_token":null}})", "Denied", k_expiry,
       false, nullptr, true},
      {"cancelled by disconnect",
       Options{.decision = Decision::TimedOut,
               .source = source::Cancelled{CancellationBy::ClientDisconnect}},
       R"({"Cancelled":{"by":"ClientDisconnect"}})", "TimedOut", k_expiry, false, nullptr, true},
      {"far-future until decided",
       Options{.expires_at = k_far_future, .lifetime = JsonValue("until_decided")},
       R"("CliOverride")", "Approved", k_far_future, false, nullptr, true},
      {"signer wrote two fraction digits", Options{}, R"("CliOverride")", "Approved",
       "2030-01-02T03:04:05.12Z", false, nullptr, false},
      {"signer kept a null signature entry", Options{}, R"("CliOverride")", "Approved", k_expiry,
       true, nullptr, false},
      {"S plus the group order", Options{}, R"("CliOverride")", "Approved", k_expiry, false,
       "s_plus_l", false},
      {"small-order R", Options{}, R"("CliOverride")", "Approved", k_expiry, false, "small_order_r",
       false},
  };
  for (const auto& c : cases) {
    Scenario s = make_scenario(c.options);
    JsonValue response = JsonValue::object();
    // This object is written field by field by hand, so the script's envelope does not come from
    // our JSON writer.
    response["request_id"] = k_request_id;
    response["decision"] = c.decision_name;
    response["challenge_echo"] = "challenge-123";
    response["source"] = JsonValue::parse(c.source_json);
    if (c.null_signature_entry) response["signature"] = nullptr;
    JsonValue decision = JsonValue::object();
    decision["semantic_version"] = 1u;
    decision["response"] = response;
    decision["execution_digest"] = s.decision.execution_digest;
    decision["expires_at"] = c.expires_text;
    decision["host_key_ed25519"] = testing::k_host_key_hex;

    const PythonSignature signed_by_python = sign_with_python(decision, c.forge);
    // Only the signature is taken from the script, and the decision that gets verified is the
    // scenario's own. So verification passes only when both sides built the same envelope bytes.
    s.decision.signature_hex = signed_by_python.signature_hex;
    auto r = verify_signed_decision_at(s.decision, s.request, k_now);
    if (c.verifies) {
      EXPECT_TRUE(r) << c.what << ": " << r.error();
      // For passing cases the two envelopes are also compared directly, to show the match is byte
      // for byte.
      EXPECT_EQ(base::hex_encode(decision_envelope(s.decision).value()),
                signed_by_python.envelope_hex)
          << c.what;
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), "invalid daemon authorization signature") << c.what;
    }
  }
}

TEST(SignedDecision, ForgedSignaturesHoldForALaxVerifier) {
  // The two forgeries are refused only by the strict rules: reduced S verifies, and the
  // small-order R satisfies [S]B = R + [k]A with R the neutral point.
  ASSERT_GE(sodium_init(), 0);
  Scenario s = make_scenario(Options{});
  JsonValue decision = decision_object(s.decision);
  const auto envelope = decision_envelope(s.decision).value();
  const auto key = base::hex_decode(testing::k_host_key_hex).value();

  // The first half of the signature is copied as it stands. The second half is zero-padded to 64
  // bytes and reduced into reduced+32. libsodium then accepts the reduced S but refuses the
  // original.
  auto plus_l = base::hex_decode(sign_with_python(decision, "s_plus_l").signature_hex).value();
  std::uint8_t reduced[64];
  std::copy(plus_l.begin(), plus_l.begin() + 32, reduced);
  std::uint8_t wide[64] = {};
  std::copy(plus_l.begin() + 32, plus_l.end(), wide);
  // crypto_core_ed25519_scalar_reduce takes a 64-byte input, which is why S is widened into wide.
  crypto_core_ed25519_scalar_reduce(reduced + 32, wide);
  EXPECT_EQ(crypto_sign_verify_detached(reduced, envelope.data(), envelope.size(), key.data()), 0);
  EXPECT_NE(
      crypto_sign_verify_detached(plus_l.data(), envelope.data(), envelope.size(), key.data()), 0);

  auto small = base::hex_decode(sign_with_python(decision, "small_order_r").signature_hex).value();
  std::uint8_t hash[64];
  crypto_hash_sha512_state st;
  // k is SHA-512 over the signature's first 32 bytes, the public key and the envelope, in that
  // order, reduced to a scalar.
  crypto_hash_sha512_init(&st);
  crypto_hash_sha512_update(&st, small.data(), 32);
  crypto_hash_sha512_update(&st, key.data(), 32);
  crypto_hash_sha512_update(&st, envelope.data(), envelope.size());
  crypto_hash_sha512_final(&st, hash);
  std::uint8_t k[32], sb[32], ka[32];
  crypto_core_ed25519_scalar_reduce(k, hash);
  // The noclamp calls use the scalars exactly as given. A nonzero return would mean a rejected
  // point or scalar, so both calls are asserted to return 0.
  ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(sb, small.data() + 32), 0);
  ASSERT_EQ(crypto_scalarmult_ed25519_noclamp(ka, k, key.data()), 0);
  EXPECT_EQ(base::hex_encode(sb), base::hex_encode(ka));
}

}  // namespace
}  // namespace karvel::protocol
