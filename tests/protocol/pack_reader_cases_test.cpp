// Reads the packings that tests/support/pack_reader_cases.py makes with python3-msgpack
// and checks the values each case stands for.

#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <map>
#include <string>

#include "msgpack/described.hpp"
#include "protocol/records.hpp"
#include "support/python.hpp"

namespace karvel::protocol {

using msgpack::DecodeErrorKind;
using msgpack::DecodeResult;
using msgpack::read_json_value;
using msgpack::read_value;
using msgpack::Reader;
namespace {

// Fixture that runs pack_reader_cases.py once for the whole suite and shares its name-to-bytes map
// with every test, so a test looks up a case by name instead of building bytes itself.
class PackedCases : public ::testing::Test {
 protected:
  // The map is created on the heap before the first test and deleted in TearDownTestSuite, so it
  // lives exactly as long as the suite.
  static void SetUpTestSuite() {
    s_cases = new std::map<std::string, base::Bytes>(
        karvel::testing::python_named_bytes("pack_reader_cases.py"));
  }
  static void TearDownTestSuite() { delete s_cases; }
  void SetUp() override {
    // An empty map would make the prefix loop below pass without checking anything, so each test
    // stops here instead.
    ASSERT_FALSE(s_cases->empty()) << "pack_reader_cases.py printed nothing";
  }

  // Reads one named case with the given reader. An unknown name adds a non-fatal failure and falls
  // back to an empty buffer, so the reader returns a short-input error instead of the code
  // dereferencing end().
  template <class F>
  auto read(const std::string& name, F reader) {
    auto it = s_cases->find(name);
    EXPECT_NE(it, s_cases->end()) << name;
    // Function-local static, so the fallback buffer exists for the whole call and the Reader never
    // points at a temporary.
    static const base::Bytes empty;
    Reader r(it == s_cases->end() ? empty : it->second);
    return reader(r);
  }

  static std::map<std::string, base::Bytes>* s_cases;
};
std::map<std::string, base::Bytes>* PackedCases::s_cases = nullptr;

// Seven different packings of the same record must all decode to one value. The last two cases
// must fail with the exact message text.
TEST_F(PackedCases, SignPayloadInEveryForm) {
  const SignPayload want{"aGVsbG8=", "ssh-sig", "SHA256:x"};
  for (const char* name : {"sign_payload_map", "sign_payload_bytes_keys", "sign_payload_int_keys",
                           "sign_payload_array", "sign_payload_unknown_keys",
                           "sign_payload_bin_value", "sign_payload_trailing_bytes"}) {
    auto got = read(name, read_value<SignPayload>);
    // ASSERT rather than EXPECT, because dereferencing got after a failed read would be invalid.
    ASSERT_TRUE(got) << name << ": " << got.error().message();
    EXPECT_EQ(*got, want) << name;
  }
  // A second `data` key is rejected rather than silently overwriting the first value.
  EXPECT_EQ(read("sign_payload_duplicate", read_value<SignPayload>).error().message(),
            "duplicate field `data`");
  // In array form, positions stand for fields, so two elements cannot fill a record with three
  // fields.
  EXPECT_EQ(read("sign_payload_short_array", read_value<SignPayload>).error().message(),
            "invalid length 2, expected struct SignPayload with 3 elements");
}

// Small record read through the same describe hook as the protocol records. Fields are visited in
// declaration order, and when the input is a sequence that order gives their positions.
struct Versions {
  // Only 16 bits wide, so the versions_u32_major case can overflow it.
  std::uint16_t major = 0;
  std::uint64_t minor = 0;
  bool operator==(const Versions&) const = default;

  static constexpr std::string_view record_name = "Versions";
  template <class V, class Self>
  static void describe(V& v, Self& self) {
    v.required("major", self.major);
    v.required("minor", self.minor);
  }
};
constexpr auto read_versions = &read_value<Versions>;

TEST_F(PackedCases, IntegersInAnyWidthAndBytesAsSequence) {
  // In versions_bin a byte string is read as a sequence of small integers, one per field, giving 7
  // and 254.
  EXPECT_EQ(read("versions_bin", read_versions).value(), (Versions{7, 254}));
  EXPECT_EQ(read("versions_wide_ints", read_versions).value(), (Versions{7, 254}));
  // 70000 is above 65535, the largest u16, so the value is refused rather than truncated.
  EXPECT_EQ(read("versions_u32_major", read_versions).error().message(),
            "invalid value: integer `70000`, expected u16");
}

// Each case uses a different outer form, yet every one must pick the right material alternative
// and keep or omit the optional label.
TEST_F(PackedCases, KeyReferences) {
  EXPECT_EQ(read("key_ref_map_kind_last", read_value<RequiredKeyRef>).value(),
            (RequiredKeyRef{KeyAlgorithm::Ed25519, material::SshFingerprint{"SHA256:abc", "AAAA"},
                            std::nullopt}));
  EXPECT_EQ(read("key_ref_array", read_value<RequiredKeyRef>).value(),
            (RequiredKeyRef{KeyAlgorithm::RsaPss, material::EvmAddress{"0xdeadbeef"}, "ledger"}));
  EXPECT_EQ(
      read("key_ref_int_keys", read_value<RequiredKeyRef>).value(),
      (RequiredKeyRef{KeyAlgorithm::RsaPkcs1, material::X509SpkiSha256{"ff00"}, std::nullopt}));
  EXPECT_EQ(read("key_ref_bytes_tag", read_value<RequiredKeyRef>).value(),
            (RequiredKeyRef{KeyAlgorithm::Secp256k1, material::Raw{"AQID"}, std::nullopt}));
}

// Unit variants may come as a name, an index or a one-entry map; struct variants come as a map or
// an array. The device case gives its name as a byte string.
TEST_F(PackedCases, DecisionSources) {
  EXPECT_EQ(read("source_unit_name", read_value<DecisionSource>).value(),
            DecisionSource(source::Timeout{}));
  EXPECT_EQ(read("source_unit_index", read_value<DecisionSource>).value(),
            DecisionSource(source::NoSuchKey{}));
  EXPECT_EQ(read("source_unit_map", read_value<DecisionSource>).value(),
            DecisionSource(source::CliOverride{}));
  EXPECT_EQ(read("source_button_map", read_value<DecisionSource>).value(),
            DecisionSource(source::NotificationButton{"ntfy", "tok"}));
  EXPECT_EQ(read("source_button_array", read_value<DecisionSource>).value(),
            DecisionSource(source::NotificationButton{"ntfy", std::nullopt}));
  EXPECT_EQ(read("source_cancelled", read_value<DecisionSource>).value(),
            DecisionSource(source::Cancelled{CancellationBy::ClientDisconnect}));
  EXPECT_EQ(read("source_device_bytes_name", read_value<DecisionSource>).value(),
            DecisionSource(source::Device{"phone-1"}));
}

TEST_F(PackedCases, Intents) {
  // The commit message carries multi-byte UTF-8, including a four-byte sequence, and must come
  // back byte for byte. The fifth field is an empty string, which is not the same as absent.
  EXPECT_EQ(read("intent_git_commit", read_value<SignatureIntent>).value(),
            SignatureIntent(intent::GitCommit{"SHA256:k",
                                              "/src/app",
                                              "main",
                                              "Fix \xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80",
                                              "",
                                              "dHJlZQ==",
                                              {std::string(40, 'a')},
                                              {"src/a.c", "README"}}));

  auto tx = read("intent_eth_transaction", read_value<SignatureIntent>);
  ASSERT_TRUE(tx) << tx.error().message();
  // std::get throws if another intent alternative was decoded, and the throw fails the test.
  const auto& t = std::get<intent::EthTransaction>(*tx);
  EXPECT_EQ(t.chain_id, 137u);
  // A nonce at the uint64 maximum proves the full unsigned range survives without any signed
  // conversion.
  EXPECT_EQ(t.nonce, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(t.max_fee_per_gas, "30000000000");
  EXPECT_EQ(t.max_priority_fee, std::nullopt);
  ASSERT_TRUE(t.decoded);
  // The expected keys are not sorted, so this checks that decoded JSON keeps the order of the
  // packing.
  EXPECT_EQ(t.decoded->args_json.dump(), R"({"to":"0xabc","amount":-5,"ratio":0.25,"ok":true})");

  auto personal = read("intent_personal_sign", read_value<SignatureIntent>);
  ASSERT_TRUE(personal) << personal.error().message();
  const auto& siwe = std::get<intent::EthPersonalSign>(*personal).siwe;
  ASSERT_TRUE(siwe);
  EXPECT_EQ(siwe->uri, "https://example.org/login");
  EXPECT_EQ(siwe->expiration_time, "2024-05-01T11:00:00Z");
  EXPECT_EQ(siwe->resources, (std::vector<std::string>{"ipfs://x", "https://y"}));

  auto tool = read("intent_agent_tool", read_value<SignatureIntent>);
  ASSERT_TRUE(tool) << tool.error().message();
  EXPECT_EQ(std::get<intent::AgentTool>(*tool).tool_args.dump(),
            R"({"command":"ls","timeout":5,"env":{"B":"2","A":"1"}})");
}

// Every strict prefix of a readable packing fails with a short-input error, never with a
// missing field or a partly read record.
TEST_F(PackedCases, EveryPrefixFailsAsShortInput) {
  // Only cases that read successfully in full are cut. A case that is meant to fail says nothing
  // about its prefixes.
  auto check = [&](const std::string& prefix, auto reader) {
    for (const auto& [name, bytes] : *s_cases) {
      if (name.rfind(prefix, 0) != 0) continue;
      Reader whole(bytes);
      if (!reader(whole)) continue;
      // n starts at 0, so the empty input is checked as well.
      for (std::size_t n = 0; n < bytes.size(); ++n) {
        // The last four cuts of this case only trim trailing bytes after a complete record, and
        // the reader ignores that tail, so such cuts would succeed.
        if (name == "sign_payload_trailing_bytes" && n >= bytes.size() - 4) continue;
        Reader r(base::ByteView(bytes).first(n));
        auto res = reader(r);
        ASSERT_FALSE(res) << name << " cut at " << n;
        auto kind = res.error().kind();
        // Any other error kind, such as a missing field, would mean the reader accepted a cut map
        // or array as if it were complete.
        EXPECT_TRUE(kind == DecodeErrorKind::MarkerRead || kind == DecodeErrorKind::DataRead)
            << name << " cut at " << n << ": " << res.error().message();
      }
    }
  };
  check("sign_payload", read_value<SignPayload>);
  check("key_ref", read_value<RequiredKeyRef>);
  check("source", read_value<DecisionSource>);
  check("intent", read_value<SignatureIntent>);
  check("json", read_json_value);
}

TEST_F(PackedCases, JsonValues) {
  auto v = read("json_value", read_json_value);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->dump(),
            R"({"unsigned_max":18446744073709551615,"negative":-9223372036854775808,"float":1.5,)"
            "\"list\":[null,false,\"t\xc3\xa9xt\"],\"nested\":{\"b\":1,\"a\":{\"c\":[]}}}");
  // The maximum unsigned value must stay an unsigned number, not turn into a signed or floating
  // value that dumps the same way.
  EXPECT_TRUE((*v)["unsigned_max"].is_number_unsigned());
}

}  // namespace
}  // namespace karvel::protocol
