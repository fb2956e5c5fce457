/*
 * Tests the harness approval record: its execution digest and envelope against independently
 * computed values, and reading it from JSON in object and array forms with exact error texts. It
 * also covers the order of the validation rules and reading the approval back from a request
 * context whose digest and envelope texts must match. Each case starts from the shared sample
 * approval and changes one thing, so a failure points at one rule.
 */
#include "protocol/harness.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "base/base64.hpp"
#include "harness_fixture.hpp"
#include "protocol/canonical.hpp"
#include "protocol/json_forms.hpp"

namespace karvel::protocol {
namespace {

using base::JsonValue;
using testing::sample_approval;

JsonValue parse(std::string_view text) {
  return JsonValue::parse(text);
}

TEST(HarnessDigest, MatchesIndependentEnvelopes) {
  // Digests computed from the envelope layout with Python's json (sorted keys, compact,
  // raw UTF-8) and hashlib.
  HarnessApproval second = sample_approval();
  second.harness = "codex";
  second.session_id = "s";
  second.origin = nullptr;
  second.tool_use_id.reset();
  second.cwd = "/";
  second.tool_name = "exec_command";
  // Integers of both signs, including the largest unsigned 64-bit value, must reach the digest
  // exactly.
  second.tool_input = parse(R"({"cmd":"ls -la","n":[-3,18446744073709551615]})");
  second.route = Route::phone;
  second.urgency = Urgency::queued;
  second.agent_reason = "";
  // The control byte \x01 must be escaped the way Python's json escapes it for the second digest
  // to match.
  second.independent_analysis = Analysis{"p", "looks \x01 fine"};

  struct Case {
    const char* name;
    HarnessApproval approval;
    const char* digest;
  };
  const Case cases[] = {
      {"sample approval", sample_approval(),
       "07184923dd7d5765d59eb3f25435f688a18b3768ff3c0630abe1268b120ec6a9"},
      {"codex exec_command with control text", second,
       "ab567221ca073cdae064159232dc0513964dc37bc511af4d335a2a2f6890c4ec"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(compute_execution_digest(c.approval).value(), c.digest);
  }

  // Pins the start and end of the envelope's base64 text.
  const auto envelope = approval_envelope(sample_approval()).value();
  const std::string b64 = base::base64_encode(envelope);
  EXPECT_TRUE(b64.starts_with("DBdrYXJ2ZWwuaGFybmVzcy5hcHByb3ZhbBEBABzjA3siYWdlbnRfcmVhc29uIjoi"));
  EXPECT_TRUE(b64.ends_with("InVyZ2VuY3kiOiJ1cmdlbnQifQ=="));
}

TEST(HarnessDigest, AbsentOptionalsStayAsNullMembers) {
  HarnessApproval a = sample_approval();
  // An unset optional is written as an explicit null member rather than dropped, so unsetting it
  // still changes the digest.
  a.tool_use_id.reset();
  const std::string json = harness_approval_compact_json(a);
  EXPECT_NE(json.find("\"tool_use_id\":null"), std::string::npos);
  EXPECT_NE(json.find("\"independent_analysis\":null"), std::string::npos);
  // The compact text lists members in field order, starting with semantic_version.
  EXPECT_TRUE(json.starts_with("{\"semantic_version\":1,\"scope\":\"one_tool_call\","));
  EXPECT_NE(compute_execution_digest(a).value(),
            compute_execution_digest(sample_approval()).value());
}

TEST(HarnessJson, ObjectAndArrayFormsReadTheSameRecord) {
  const HarnessApproval a = sample_approval();
  const JsonValue object = to_json_value(a);
  EXPECT_EQ(HarnessApproval::from_json(object).value(), a);
  JsonValue array = JsonValue::array();
  // The array form takes members in the object's iteration order, which must match the positions
  // that from_json reads.
  for (const auto& member : object) array.push_back(member);
  EXPECT_EQ(HarnessApproval::from_json(array).value(), a);

  // Members in another order, the unit-map enum form and the array form of an analysis.
  JsonValue shuffled = JsonValue::object();
  // Inserting in reverse checks that the object form is read by key, not by position.
  for (auto it = object.rbegin(); it != object.rend(); ++it) shuffled[it.key()] = *it;
  // A one-key map with a null value must read as the plain variant name. The analysis is given as
  // a two-element array.
  shuffled["route"] = parse(R"({"phone":null})");
  shuffled["independent_analysis"] = parse(R"(["model","fine"])");
  // A missing optional member reads as unset.
  shuffled.erase("tool_use_id");
  auto read = HarnessApproval::from_json(shuffled).value();
  EXPECT_EQ(read.route, Route::phone);
  EXPECT_EQ(read.independent_analysis, (Analysis{"model", "fine"}));
  EXPECT_FALSE(read.tool_use_id);
}

TEST(HarnessJson, ReadingErrors) {
  const JsonValue base = to_json_value(sample_approval());
  auto with = [&](const char* key, JsonValue v) {
    JsonValue o = base;
    o[key] = std::move(v);
    return o;
  };
  auto without = [&](const char* key) {
    JsonValue o = base;
    o.erase(key);
    return o;
  };
  // The array form has 15 elements. array14 drops the last one and array16 appends a null, so the
  // cases hit the too-short and too-long errors.
  JsonValue array14 = JsonValue::array();
  for (const auto& m : base) array14.push_back(m);
  JsonValue array16 = array14;
  array16.push_back(nullptr);
  array14.erase(array14.end() - 1);

  struct Case {
    const char* name;
    JsonValue input;
    std::string error;
  };
  const Case cases[] = {
      {"unknown field", with("extra", 1u),
       "unknown field `extra`, expected one of `semantic_version`, `scope`, `host_key_ed25519`, "
       "`host_petname`, `harness`, `session_id`, `origin`, `tool_use_id`, `cwd`, `tool_name`, "
       "`tool_input`, `route`, `urgency`, `agent_reason`, `independent_analysis`"},
      {"missing cwd", without("cwd"), "missing field `cwd`"},
      {"missing origin", without("origin"), "missing field `origin`"},
      {"version above u16", with("semantic_version", 70000u),
       "invalid value: integer `70000`, expected u16"},
      {"negative version", with("semantic_version", std::int64_t{-1}),
       "invalid value: integer `-1`, expected u16"},
      {"float version", with("semantic_version", 2.5),
       "invalid type: floating point `2.5`, expected u16"},
      {"text version", with("semantic_version", "1"), "invalid type: string \"1\", expected u16"},
      {"boolean scope", with("scope", true), "invalid type: boolean `true`, expected a string"},
      {"integer tool_use_id", with("tool_use_id", 5u),
       "invalid type: integer `5`, expected a string"},
      {"array petname", with("host_petname", JsonValue::array()),
       "invalid type: sequence, expected a string"},
      {"capitalised route", with("route", "Phone"),
       "unknown variant `Phone`, expected one of `local`, `phone`, `either`"},
      {"unknown urgency", with("urgency", "soon"),
       "unknown variant `soon`, expected `urgent` or `queued`"},
      {"unit variant with a value", with("route", parse(R"({"phone":1})")),
       "invalid type: integer `1`, expected unit"},
      {"empty route map", with("route", JsonValue::object()),
       "invalid value: map, expected map with a single key"},
      {"null urgency", with("urgency", nullptr), "invalid type: null, expected string or map"},
      {"unknown analysis field",
       with("independent_analysis", parse(R"({"producer":"p","score":1})")),
       "unknown field `score`, expected `producer` or `text`"},
      {"analysis without producer", with("independent_analysis", parse(R"({"text":"t"})")),
       "missing field `producer`"},
      {"analysis without text", with("independent_analysis", parse(R"({"producer":"p"})")),
       "missing field `text`"},
      {"one-element analysis", with("independent_analysis", parse(R"(["p"])")),
       "invalid length 1, expected struct Analysis with 2 elements"},
      {"three-element analysis", with("independent_analysis", parse(R"(["p","t","x"])")),
       "invalid length 3, expected fewer elements in array"},
      {"text analysis", with("independent_analysis", "p"),
       "invalid type: string \"p\", expected struct Analysis"},
      {"14-element array", array14,
       "invalid length 14, expected struct HarnessApproval with 15 elements"},
      {"16-element array", array16, "invalid length 16, expected fewer elements in array"},
      {"text approval", JsonValue("x\"y"),
       "invalid type: string \"x\\\"y\", expected struct HarnessApproval"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = HarnessApproval::from_json(c.input);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
}

// Checks run in a fixed order and the first failure's message is returned, so a case that breaks
// two rules shows which check comes first. A nullptr error means the edited approval must still
// validate.
TEST(HarnessValidation, ChecksInOrder) {
  using Edit = std::function<void(HarnessApproval&)>;
  struct Case {
    const char* what;
    Edit edit;
    const char* error;  // nullptr: valid
  };
  // The host key must be 64 lower-case hex digits that decode to a curve point. 63 digits or a
  // non-hex digit is invalid, while 66 digits or an upper-case digit is noncanonical. Floats are
  // refused in tool_input but not in origin.
  const Case cases[] = {
      {"version 2 beats a bad harness",
       [](auto& a) {
         // Version 2 together with a bad harness reports the scope error, so the version and scope
         // check runs before the harness check.
         a.semantic_version = 2;
         a.harness = "x";
       },
       "unsupported approval semantics/scope"},
      {"scope", [](auto& a) { a.scope = "many"; }, "unsupported approval semantics/scope"},
      {"capitalised harness", [](auto& a) { a.harness = "Claude"; }, "unsupported harness"},
      {"tool not in table", [](auto& a) { a.tool_name = "Write"; },
       "unsupported tool; no generic execution approval"},
      {"codex Bash", [](auto& a) { a.harness = "codex"; }, nullptr},
      {"exec_command wants cmd",
       [](auto& a) {
         a.harness = "codex";
         a.tool_name = "exec_command";
         a.tool_input = parse(R"({"command":"ls"})");
       },
       "missing exact command"},
      {"exec_command with cmd",
       [](auto& a) {
         a.harness = "codex";
         a.tool_name = "exec_command";
         // A cmd of one space passes, so the check wants a nonempty string and does not trim it.
         a.tool_input = parse(R"({"cmd":" "})");
       },
       nullptr},
      {"empty command", [](auto& a) { a.tool_input["command"] = ""; }, "missing exact command"},
      {"command not text", [](auto& a) { a.tool_input["command"] = 1u; }, "missing exact command"},
      {"input not object", [](auto& a) { a.tool_input = parse(R"(["ls"])"); },
       "missing exact command"},
      {"relative cwd", [](auto& a) { a.cwd = "relative/dir"; },
       "missing session, absolute cwd or local petname"},
      {"empty cwd", [](auto& a) { a.cwd = ""; }, "missing session, absolute cwd or local petname"},
      {"empty session", [](auto& a) { a.session_id = ""; },
       "missing session, absolute cwd or local petname"},
      {"empty petname", [](auto& a) { a.host_petname = ""; },
       "missing session, absolute cwd or local petname"},
      {"63 digits", [](auto& a) { a.host_key_ed25519.pop_back(); }, "invalid host public key"},
      {"non-hex", [](auto& a) { a.host_key_ed25519[0] = 'g'; }, "invalid host public key"},
      {"33 bytes", [](auto& a) { a.host_key_ed25519 += "00"; }, "noncanonical host public key"},
      {"upper case", [](auto& a) { a.host_key_ed25519[2] = 'B'; }, "noncanonical host public key"},
      {"y = 2 is off the curve", [](auto& a) { a.host_key_ed25519 = "02" + std::string(62, '0'); },
       "invalid Ed25519 host public key"},
      {"zero key decodes", [](auto& a) { a.host_key_ed25519 = std::string(64, '0'); }, nullptr},
      {"float in tool_input", [](auto& a) { a.tool_input["n"] = parse("[2, 1.5]"); },
       "floating point input is unsupported"},
      {"integer in tool_input", [](auto& a) { a.tool_input["n"] = 2u; }, nullptr},
      {"float in origin is left alone", [](auto& a) { a.origin = 1.5; }, nullptr},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh sample so that edits do not accumulate.
    HarnessApproval a = sample_approval();
    c.edit(a);
    auto r = validate_harness_approval(a);
    if (c.error == nullptr) {
      EXPECT_TRUE(r) << c.what << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), c.error) << c.what;
    }
  }

  // Validation accepts a float in origin, but building the envelope still refuses it.
  HarnessApproval float_origin = sample_approval();
  float_origin.origin = 1.5;
  EXPECT_EQ(approval_envelope(float_origin).error(), "floating point input is unsupported");
}

TEST(HarnessValidation, CompactTextMayReach65536Bytes) {
  HarnessApproval a = sample_approval();
  const std::size_t base_size = harness_approval_compact_json(a).size();
  // Pads agent_reason so the compact text is exactly 65536 bytes. That size is accepted and one
  // more byte is refused, so the limit is inclusive.
  a.agent_reason += std::string(65536 - base_size, 'r');
  ASSERT_EQ(harness_approval_compact_json(a).size(), 65536u);
  EXPECT_TRUE(validate_harness_approval(a));
  a.agent_reason += 'r';
  EXPECT_EQ(validate_harness_approval(a).error(), "approval input too large");
}

TEST(HarnessContext, ChecksDigestAndEnvelopeTexts) {
  Context good;
  // The good context carries the approval under karvel.harness.v1 with its digest and base64
  // envelope texts, which the cases below edit.
  ASSERT_TRUE(insert_harness_approval(good, sample_approval()));
  const std::string digest = good.at("karvel.harness.sha256").get<std::string>();
  const std::string isoform = good.at("karvel.harness.isoform").get<std::string>();
  ASSERT_TRUE(isoform.ends_with("="));
  auto upper = digest;
  // An upper-case copy of the digest checks that the comparison is exact on the lower-case text.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

  using Edit = std::function<void(Context&)>;
  struct Case {
    const char* what;
    Edit edit;
    const char* error;
  };
  const Case cases[] = {
      {"digest missing", [](Context& c) { c.erase("karvel.harness.sha256"); },
       "execution digest mismatch"},
      {"digest upper case", [&](Context& c) { c["karvel.harness.sha256"] = upper; },
       "execution digest mismatch"},
      {"digest not a string", [](Context& c) { c["karvel.harness.sha256"] = 1u; },
       "execution digest mismatch"},
      {"isoform missing", [](Context& c) { c.erase("karvel.harness.isoform"); },
       "canonical encoding mismatch"},
      {"isoform unpadded",
       [&](Context& c) { c["karvel.harness.isoform"] = isoform.substr(0, isoform.find('=')); },
       "canonical encoding mismatch"},
      {"invalid approval", [](Context& c) { c["karvel.harness.v1"]["cwd"] = "x"; },
       "missing session, absolute cwd or local petname"},
      {"unreadable approval", [](Context& c) { c["karvel.harness.v1"]["bogus"] = 1u; },
       "unknown field `bogus`, expected one of `semantic_version`, `scope`, `host_key_ed25519`, "
       "`host_petname`, `harness`, `session_id`, `origin`, `tool_use_id`, `cwd`, `tool_name`, "
       "`tool_input`, `route`, `urgency`, `agent_reason`, `independent_analysis`"},
      {"float in origin before the digest compare",
       [](Context& c) {
         // With the digest also removed, the float error is still the one reported, so the float
         // check runs before the digest comparison.
         c["karvel.harness.v1"]["origin"] = 0.5;
         c.erase("karvel.harness.sha256");
       },
       "floating point input is unsupported"},
  };
  for (const auto& c : cases) {
    // Each case edits a copy of the good context.
    Context ctx = good;
    c.edit(ctx);
    auto r = harness_approval_from_context(ctx);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }

  // An unedited context reads back to the sample approval.
  EXPECT_EQ(harness_approval_from_context(good).value(), sample_approval());

  // Without the approval key the result is an empty optional, and the wrong digest is not checked.
  Context no_approval = good;
  no_approval.erase("karvel.harness.v1");
  no_approval["karvel.harness.sha256"] = "wrong";
  EXPECT_EQ(harness_approval_from_context(no_approval).value(), std::nullopt);
}

}  // namespace
}  // namespace karvel::protocol
