// SignatureIntent and the records inside it read from MessagePack.

#include <gtest/gtest.h>

#include "msgpack/described.hpp"
#include "msgpack/msgpack_bytes.hpp"
#include "protocol/records.hpp"

namespace karvel::protocol {

using msgpack::read_content_value;
using msgpack::read_value;

using msgpack::DecodeResult;
namespace {

using test::Mp;
using test::outcome;
using test::read_over;

// This builds the same Generic intent in two ways: with the kind tag first as a name, or last as
// index 8. Both must decode equal, so the reader accepts the tag anywhere in the map.
Mp generic(bool kind_last) {
  Mp m;
  m.map(3);
  if (!kind_last) m.str("kind").str("Generic");
  m.str("title").str("t").str("body").str("b");
  if (kind_last) m.str("kind").u(8);
  return m;
}

TEST(SignatureIntentReader, TagPositionAndVariants) {
  const SignatureIntent g = intent::Generic{"t", "b"};
  EXPECT_EQ(read_over(generic(false), read_value<SignatureIntent>).value(), g);
  EXPECT_EQ(read_over(generic(true), read_value<SignatureIntent>).value(), g);

  Mp tag;
  // In the array form the first element is the variant name and the fields follow in order.
  // GitTag's five fields make an array of 6.
  tag.arr(6).str("GitTag").str("fp").str("/r").str("v1").str("msg").str("abc");
  EXPECT_EQ(read_over(tag, read_value<SignatureIntent>).value(),
            SignatureIntent(intent::GitTag{"fp", "/r", "v1", "msg", "abc"}));

  Mp commit;
  // Kind index 0 is GitCommit. The third field is omitted, which gives nullopt in the expected
  // value. changed_files mixes a string and a bin, and both decode to strings.
  commit.map(8).str("kind").u(0).str("key_fingerprint").str("fp").str("repo_path").str("/r");
  commit.str("commit_summary")
      .str("s")
      .str("commit_body")
      .str("")
      .str("commit_hash_preimage_b64")
      .str("AA==");
  commit.str("parents").arr(0).str("changed_files").arr(2).str("a").bin("b");
  EXPECT_EQ(read_over(commit, read_value<SignatureIntent>).value(),
            SignatureIntent(
                intent::GitCommit{"fp", "/r", std::nullopt, "s", "", "AA==", {}, {"a", "b"}}));

  Mp tx;  // EthTransaction with every optional field left out
  tx.map(7)
      .str("kind")
      .u(3)
      .str("from")
      .str("0xf")
      .str("value_wei")
      .str("1")
      .str("data_hex")
      .str("");
  // The map has seven entries. The nonce is 18446744073709551615, the u64 maximum, and must be
  // accepted. Kind index 3 is EthTransaction.
  tx.str("chain_id").u(1).str("gas").str("21000").str("nonce").u64(18446744073709551615ull);
  EXPECT_EQ(
      read_over(tx, read_value<SignatureIntent>).value(),
      SignatureIntent(intent::EthTransaction{"0xf", std::nullopt, "1", "", 1, "21000", std::nullopt,
                                             std::nullopt, 18446744073709551615ull, std::nullopt}));

  Mp tx_array;  // the array form needs every position, nil for absent
  // The tag is followed by ten positional fields. Absent optionals must be written as nil here
  // because positions cannot be skipped. The 11th element is a DecodedCall in its three-element
  // array form.
  tx_array.arr(11)
      .str("EthTransaction")
      .str("0xf")
      .nil()
      .str("1")
      .str("")
      .u(1)
      .str("21000")
      .nil()
      .nil()
      .u(7);
  // The DecodedCall holds selector "ab", a nil function name and args [1,2]. The args are checked
  // through dump().
  tx_array.arr(3).str("ab").nil().arr(2).u(1).u(2);
  auto got = read_over(tx_array, read_value<SignatureIntent>);
  ASSERT_TRUE(got) << got.error().message();
  const auto& decoded = std::get<intent::EthTransaction>(*got).decoded;
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->args_json.dump(), "[1,2]");

  Mp typed;
  // typed_data_json must keep its key order, z before a, when it is dumped.
  typed.map(3).str("kind").str("EthTypedData").str("address").str("0xa").str("typed_data_json");
  typed.map(2).str("z").u(1).str("a").arr(0);
  EXPECT_EQ(std::get<intent::EthTypedData>(read_over(typed, read_value<SignatureIntent>).value())
                .typed_data_json.dump(),
            R"({"z":1,"a":[]})");

  Mp tool;  // tool_args nil is a present JSON null; fixint key 4 is ignored
  // Fixint key 0 names agent_name by position. Key 4 is past the variant's four fields, so it is
  // skipped with its value. A u16-encoded key is rejected, as the "integer key" error case shows.
  tool.map(6).str("kind").str("AgentTool").u(0).str("claude").str("tool_name").str("Bash");
  tool.str("tool_args").nil().str("cwd").str("/").u(4).map(1).str("x").arr(1).nil();
  EXPECT_EQ(read_over(tool, read_value<SignatureIntent>).value(),
            SignatureIntent(intent::AgentTool{"claude", "Bash", nullptr, "/"}));

  // A nil read as optional<SignatureIntent> gives nullopt. A nil tool_args, by contrast, is kept
  // as a JSON null.
  EXPECT_EQ(read_over(Mp().nil(), read_value<std::optional<SignatureIntent>>).value(),
            std::nullopt);
}

TEST(SignatureIntentReader, Errors) {
  // n counts every map entry, including the "kind" entry written here. The caller appends the kind
  // value and the remaining n-1 pairs.
  auto with_kind = [](int n) { return std::move(Mp().map(n).str("kind")); };
  struct Case {
    const char* name;
    Mp input;
    std::string error;
  };
  // Variant index 9 is one past the nine variants 0 to 8, and variant names are case-sensitive. A
  // short array reports the field count without the tag: arr(5) gives length 4 of 5. A long array
  // reports "expected 5 elements in sequence". A reserved marker under an unknown key still fails,
  // because skipped values are read too.
  const Case cases[] = {
      {"kind index past the end", with_kind(1).u(9),
       "invalid value: integer `9`, expected variant index 0 <= i < 9"},
      {"kind in the wrong case", with_kind(1).str("gitCommit"),
       "unknown variant `gitCommit`, expected one of `GitCommit`, `GitTag`, `SshAuth`, "
       "`EthTransaction`, "
       "`EthPersonalSign`, `EthTypedData`, `Sudo`, `AgentTool`, `Generic`"},
      {"boolean", Mp().boolean(true),
       "invalid type: boolean `true`, expected internally tagged enum SignatureIntent"},
      {"empty array", Mp().arr(0), "missing field `kind`"},
      {"Generic array without fields", Mp().arr(1).str("Generic"),
       "invalid length 0, expected struct variant SignatureIntent::Generic with 2 elements"},
      {"short GitTag array", Mp().arr(5).str("GitTag").str("a").str("b").str("c").str("d"),
       "invalid length 4, expected struct variant SignatureIntent::GitTag with 5 elements"},
      {"long GitTag array",
       Mp().arr(7).str("GitTag").str("a").str("b").str("c").str("d").str("e").str("f"),
       "invalid length 6, expected 5 elements in sequence"},
      {"GitTag without repo_path",
       with_kind(3).str("GitTag").str("key_fingerprint").str("a").str("target_commit").str("b"),
       "missing field `repo_path`"},
      {"duplicate title", with_kind(3).str("Generic").str("title").str("a").str("title").str("a"),
       "duplicate field `title`"},
      {"integer key", with_kind(3).str("Sudo").str("x").u(1).u16(1).str("u"),
       "invalid type: integer `1`, expected field identifier"},
      {"AgentTool without tool_args",
       with_kind(3).str("AgentTool").str("agent_name").str("a").str("tool_name").str("t"),
       "missing field `tool_args`"},
      {"tool_args as byte string",
       with_kind(5)
           .str("AgentTool")
           .str("agent_name")
           .str("a")
           .str("tool_name")
           .str("t")
           .str("tool_args")
           .bin("x")
           .str("cwd")
           .str("/"),
       "invalid type: byte array, expected any valid JSON value"},
      {"invalid UTF-8 title",
       with_kind(3).str("Generic").str("title").raw({0xa1, 0xff}).str("body").str("b"),
       "invalid value: byte array, expected a string"},
      {"reserved marker under unknown key", with_kind(2).str("Generic").str("x").raw({0xc1}),
       "wrong msgpack marker Reserved"},
      // GitCommit lists
      {"nil parents",
       with_kind(8)
           .str("GitCommit")
           .str("key_fingerprint")
           .str("f")
           .str("repo_path")
           .str("r")
           .str("commit_summary")
           .str("s")
           .str("commit_body")
           .str("b")
           .str("commit_hash_preimage_b64")
           .str("p")
           .str("changed_files")
           .arr(0)
           .str("parents")
           .nil(),
       "invalid type: unit value, expected a sequence"},
      {"GitCommit without parents",
       with_kind(7)
           .str("GitCommit")
           .str("key_fingerprint")
           .str("f")
           .str("repo_path")
           .str("r")
           .str("commit_summary")
           .str("s")
           .str("commit_body")
           .str("b")
           .str("commit_hash_preimage_b64")
           .str("p")
           .str("changed_files")
           .arr(0),
       "missing field `parents`"},
      // EthTransaction integers and amounts
      {"negative nonce",
       Mp().arr(11)
           .str("EthTransaction")
           .str("f")
           .nil()
           .str("1")
           .str("")
           .u(1)
           .str("g")
           .nil()
           .nil()
           .i8(-1)
           .nil(),
       "invalid value: integer `-1`, expected u64"},
      {"float chain id",
       Mp().arr(11)
           .str("EthTransaction")
           .str("f")
           .nil()
           .str("1")
           .str("")
           .f64(1.5)
           .str("g")
           .nil()
           .nil()
           .u(1)
           .nil(),
       "invalid type: floating point `1.5`, expected u64"},
      {"integer gas",
       Mp().arr(11)
           .str("EthTransaction")
           .str("f")
           .nil()
           .str("1")
           .str("")
           .u(1)
           .u(21000)
           .nil()
           .nil()
           .u(1)
           .nil(),
       "invalid type: integer `21000`, expected a string"},
      {"decoded call as text",
       Mp().arr(11)
           .str("EthTransaction")
           .str("f")
           .nil()
           .str("1")
           .str("")
           .u(1)
           .str("g")
           .nil()
           .nil()
           .u(1)
           .str("x"),
       "invalid type: string \"x\", expected struct DecodedCall"},
  };
  // SCOPED_TRACE attaches the case name to any failure. `outcome` turns the read into text that is
  // compared with the expected message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(c.input, read_value<SignatureIntent>), c.error);
  }
}

// This reads bytes into the generic Content tree first. read_content_value then decodes a type
// from that tree, the two-step path that DecodedCall and SiweFields are checked through here.
[[nodiscard]] DecodeResult<msgpack::Content> content_of(const Mp& m) {
  return read_over(m, msgpack::read_msgpack_content);
}

TEST(DecodedCallReader, Forms) {
  // .value() assumes the bytes are well-formed MessagePack, so only the typed read from Content is
  // expected to fail.
  auto read = [](const Mp& m) { return read_content_value<DecodedCall>(content_of(m).value()); };
  auto call =
      read(Mp().map(2).str("selector_hex").str("ab").str("args_json").map(1).str("to").str("x"));
  ASSERT_TRUE(call);
  EXPECT_EQ(call->function_name, std::nullopt);
  EXPECT_EQ(call->args_json.dump(), R"({"to":"x"})");
  EXPECT_TRUE(read(Mp().map(2).str("selector_hex").str("ab").str("args_json").nil())
                  .value()
                  .args_json.is_null());
  // Integer key 0 names selector_hex. Key 5 is past the three fields and is skipped, even though
  // its bin value is not UTF-8.
  EXPECT_EQ(
      read(Mp().map(3).u(0).str("ab").u(5).bin("\xff").str("args_json").u(1)).value().selector_hex,
      "ab");
  // In the array form the order is selector, function name (nil here) and args.
  EXPECT_EQ(read(Mp().arr(3).str("ab").nil().arr(2).u(1).u(2)).value().args_json.dump(), "[1,2]");

  struct Case {
    const char* name;
    Mp input;
    std::string error;
  };
  // A short array reports "with 3 elements", while a long one reports "expected 3 elements in
  // sequence". A negative fixint key (0xff) is rejected as a field identifier.
  const Case errors[] = {
      {"missing args_json", Mp().map(1).str("selector_hex").str("ab"), "missing field `args_json`"},
      {"short array", Mp().arr(2).str("ab").nil(),
       "invalid length 2, expected struct DecodedCall with 3 elements"},
      {"long array", Mp().arr(4).str("ab").nil().nil().nil(),
       "invalid length 4, expected 3 elements in sequence"},
      {"negative key", Mp().map(1).raw({0xff}).str("ab"),
       "invalid type: integer `-1`, expected field identifier"},
      {"text", Mp().str("x"), "invalid type: string \"x\", expected struct DecodedCall"},
  };
  // These compare only the error message, so each input must fail to decode.
  for (const auto& [name, m, error] : errors) {
    SCOPED_TRACE(name);
    EXPECT_EQ(read(m).error().message(), error);
  }
}

TEST(SiweFieldsReader, Forms) {
  // `required` writes the SiweFields entries and the caller supplies the map header count. With
  // all three flags set it writes eight entries and leaves out statement.
  auto required = [](Mp& m, bool with_address, bool with_nonce, bool with_resources) {
    m.str("domain").str("example.org");
    if (with_address) m.str("address").str("0xa");
    m.str("uri").str("https://example.org").str("version").str("1").str("chain_id").u(1);
    if (with_nonce) m.str("nonce").str("n");
    m.str("issued_at").str("2024-01-01T00:00:00Z");
    if (with_resources) m.str("resources").arr(0);
  };
  auto read = [](const Mp& m) {
    auto c = content_of(m);
    return read_content_value<SiweFields>(c.value());
  };
  Mp full;
  full.map(8);
  required(full, true, true, true);
  auto siwe = read(full);
  ASSERT_TRUE(siwe) << siwe.error().message();
  // statement is never written, so it must come back as nullopt rather than as an error.
  EXPECT_EQ(siwe->statement, std::nullopt);
  EXPECT_TRUE(siwe->resources.empty());

  Mp no_resources;
  no_resources.map(7);
  required(no_resources, true, true, false);
  EXPECT_EQ(read(no_resources).error().message(), "missing field `resources`");
  Mp no_address_nonce;
  no_address_nonce.map(6);
  required(no_address_nonce, false, false, true);
  // nonce is missing too, but only address is named in the error.
  EXPECT_EQ(read(no_address_nonce).error().message(), "missing field `address`");

  EXPECT_EQ(read(Mp().map(1).str("chain_id").str("1")).error().message(),
            "invalid type: string \"1\", expected u64");
  EXPECT_EQ(read(Mp().map(1).str("chain_id").i8(-1)).error().message(),
            "invalid value: integer `-1`, expected u64");
  // The duplicate domain is reported, not anything about the nil (0xc0) that follows it.
  EXPECT_EQ(read(Mp().map(2).str("domain").str("a").str("domain").raw({0xc0})).error().message(),
            "duplicate field `domain`");
  // These are the first eleven positional SiweFields values. `eleven` stops there and gets a
  // length error. `thirteen` adds an empty resources array and one surplus string.
  auto first_eleven = [](Mp& m) {
    m.str("d").str("a").nil().str("u").str("1").u(1).str("n").str("i").nil().nil().nil();
  };
  Mp eleven;
  eleven.arr(11);
  first_eleven(eleven);
  EXPECT_EQ(read(eleven).error().message(),
            "invalid length 11, expected struct SiweFields with 12 elements");
  Mp thirteen;
  thirteen.arr(13);
  first_eleven(thirteen);
  thirteen.arr(0).str("x");
  EXPECT_EQ(read(thirteen).error().message(),
            "invalid length 13, expected 12 elements in sequence");
  EXPECT_EQ(read(Mp().str("x")).error().message(),
            "invalid type: string \"x\", expected struct SiweFields");

  Mp personal;  // reached through EthPersonalSign
  // This is an EthPersonalSign map of four entries whose "siwe" value is the full eight-entry
  // SiweFields map. It reaches the same reader through read_value<SignatureIntent>.
  personal.map(4)
      .str("kind")
      .str("EthPersonalSign")
      .str("address")
      .str("0xa")
      .str("message_hex")
      .str("00");
  personal.str("siwe").map(8);
  required(personal, true, true, true);
  auto got = read_over(personal, read_value<SignatureIntent>);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(std::get<intent::EthPersonalSign>(*got).siwe->domain, "example.org");
}

}  // namespace
}  // namespace karvel::protocol
