// Reading the local inbox: the inbox, its pending sessions and their notification attempts,
// the two lists, and context values converted to JSON.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "protocol/decode.hpp"
#include "reply_bytes.hpp"

namespace karvel::protocol {
namespace {

using reply_test::Mp;
using reply_test::test_uuid;

// k_created and k_expires are the UtcTime values that the timestamp strings in session_fields and
// session_head must decode to. minimal_session uses them, so changing a constant without its
// string breaks every equality check. The gap between them is 1767323400 - 1767323045 = 355
// seconds.
constexpr base::UtcTime k_created{1767323045, 0};  // 2026-01-02T03:04:05Z
constexpr base::UtcTime k_expires{1767323400, 0};  // 2026-01-02T03:10:00Z

// The twelve required PendingSession entries, keyed by name.
void session_fields(Mp& m) {
  // The map form names every field, so the decoder does not depend on key order. Category and
  // state are given here by variant name, while session_head gives them by index. The entries are
  // request_id, category, title, body, context, challenge, requester_pid, requester_uid, state,
  // created_at, expires_at and notify_attempts, twelve in all. The caller writes the map header.
  m.str("request_id").uuid().str("category").str("SshAuth").str("title").str("t");
  m.str("body").str("b").str("context").map(0).str("challenge").str("c");
  m.str("requester_pid").u(7).str("requester_uid").u(1000).str("state").str("Pending");
  m.str("created_at").str("2026-01-02T03:04:05Z").str("expires_at").str("2026-01-02T03:10:00Z");
  // notify_attempts is required even when it is empty. Because it is always written here, a second
  // notify_attempts entry in `extra` is reported as a duplicate field.
  m.str("notify_attempts").arr(0);
}

// The first eleven PendingSession elements of the array form.
void session_head(Mp& m) {
  // In positional order: UUID, category index 1 (SshAuth), title, body, empty context map,
  // challenge, pid 7, uid 1000 and state index 3. Index 3 is Pending because the state variants
  // are listed as PolicyEvaluation, AutoDecided, AwaitingNotification, Pending and so on. The
  // caller writes the array header and the elements after these.
  m.uuid().u(1).str("t").str("b").map(0).str("c").u(7).u(1000).u(3);
  m.str("2026-01-02T03:04:05Z").str("2026-01-02T03:10:00Z");
}

// minimal_session is the value that session_fields and session_head are expected to decode to.
// Context and notify_attempts stay empty and every optional field keeps its default. Sessions are
// compared whole with ==, so each value set here must match what those builders encode.
PendingSession minimal_session() {
  PendingSession s;
  s.request_id = test_uuid();
  s.category = RequestCategory::SshAuth;
  s.title = "t";
  s.body = "b";
  s.challenge = "c";
  s.requester_pid = 7;
  s.requester_uid = 1000;
  s.state = SessionState::Pending;
  s.created_at = k_created;
  s.expires_at = k_expires;
  return s;
}

// A LocalInbox map around the given sessions value.
Mp inbox_with(const Mp& sessions) {
  // The `sessions` value is appended as given. This lets a case put any value, malformed ones
  // included, under the third key while the other two fields stay valid.
  return Mp()
      .map(3)
      .str("host_key_ed25519")
      .str("k")
      .str("host_petname")
      .str("p")
      .str("sessions")
      .append(sessions);
}

// A LocalInbox holding one session whose entries follow session_fields plus `extra`
// (count = number of extra entries).
Mp inbox_with_session(std::uint32_t extra_count, const Mp& extra) {
  // The Mp builder does not check counts, so extra_count must equal the number of key/value pairs
  // in `extra`. Otherwise the decoder stops early or reads past the session. For example, the
  // "decision twice" case passes 2 pairs and gets map(14). Its integer key 12 names the decision
  // field by position, so it collides with the "decision" key.
  return inbox_with(Mp().arr(1).map(12 + extra_count).with(session_fields).append(extra));
}

// A LocalInbox holding one session with the given context value.
Mp inbox_with_context(const Mp& context) {
  // This is the 17-element array form, with the context value at position 5 after UUID, category,
  // title and body. Three nil optionals, an empty attempts array and nil intent and
  // required_key_ref follow, and sign_payload is left out. Every other element is valid, so any
  // failure comes from reading `context`.
  return inbox_with(Mp().arr(1)
                        .arr(17)
                        .uuid()
                        .u(1)
                        .str("t")
                        .str("b")
                        .append(context)
                        .str("c")
                        .u(7)
                        .u(1000)
                        .u(3)
                        .str("2026-01-02T03:04:05Z")
                        .str("2026-01-02T03:10:00Z")
                        .nil()
                        .nil()
                        .nil()
                        .arr(0)
                        .nil()
                        .nil());
}

// On success this returns "(decoded)". A case that decodes unexpectedly then fails the text
// comparison with a readable value, and r.error() is never called on a success. On failure it also
// checks that the error kind is Deserialize before returning the detail text.
std::string error_of(base::ByteView payload) {
  auto r = decode_local_inbox(payload);
  if (r) return "(decoded)";
  EXPECT_EQ(r.error().kind(), ClientError::Kind::Deserialize);
  return r.error().detail();
}

// Each case pairs a payload with the exact detail text that decode_local_inbox must report. Any
// change to the wording or to the order in which checks run shows up here.
TEST(ReadInbox, ErrorTexts) {
  struct Case {
    const char* name;
    Mp payload;
    std::string text;
  };
  // In "inbox of 4" and "session of 19" the surplus element is the reserved marker 0xc1, yet the
  // length error is reported, so the length is checked before that element is read. A bin value is
  // read as a sequence of its bytes: "a" gives integer 97 where a string is expected, and an empty
  // bin has length 0. uid 4294967296 is one past the u32 maximum 4294967295. Category 7 is one
  // past indexes 0 to 6. In "first failing attempt wins" the second attempt's reserved byte is
  // never reached.
  const Case cases[] = {
      {"empty map", Mp().map(0), "missing field `host_key_ed25519`"},
      {"empty session", inbox_with(Mp().arr(1).map(0)), "missing field `request_id`"},
      {"notify_attempts twice", inbox_with_session(1, Mp().str("notify_attempts").arr(0)),
       "duplicate field `notify_attempts`"},
      {"inbox of 2", Mp().arr(2).str("k").str("p"),
       "invalid length 2, expected struct LocalInbox with 3 elements"},
      {"inbox of 4", Mp().arr(4).str("k").str("p").arr(0).raw({0xc1}),
       "array had incorrect length, expected 3"},
      {"inbox as empty bin", Mp().bin(""),
       "invalid length 0, expected struct LocalInbox with 3 elements"},
      {"inbox as bin", Mp().bin("a"), "invalid type: integer `97`, expected a string"},
      {"inbox as nil", Mp().nil(), "invalid type: unit value, expected struct LocalInbox"},
      {"sessions as map", inbox_with(Mp().map(0)), "invalid type: map, expected a sequence"},
      {"sessions as nil", inbox_with(Mp().nil()), "invalid type: unit value, expected a sequence"},
      {"sessions as text", inbox_with(Mp().str("s")),
       "invalid type: string \"s\", expected a sequence"},
      {"sessions as bin", inbox_with(Mp().bin("\x01")),
       "invalid type: integer `1`, expected struct PendingSession"},
      {"session as bin", inbox_with(Mp().arr(1).bin("\x01")),
       "invalid type: integer `1`, expected a formatted UUID string"},
      {"session as empty bin", inbox_with(Mp().arr(1).bin("")),
       "invalid length 0, expected struct PendingSession with 18 elements"},
      {"session of 16",
       inbox_with(Mp().arr(1).arr(16).with(session_head).nil().nil().nil().arr(0).nil()),
       "invalid length 16, expected struct PendingSession with 18 elements"},
      {"session of 19",
       inbox_with(Mp().arr(1)
                      .arr(19)
                      .with(session_head)
                      .nil()
                      .nil()
                      .nil()
                      .arr(0)
                      .nil()
                      .nil()
                      .nil()
                      .raw({0xc1})),
       "array had incorrect length, expected 18"},
      {"decision twice", inbox_with_session(2, Mp().str("decision").nil().u(12).str("Denied")),
       "duplicate field `decision`"},
      {"pid -1 by position",
       inbox_with(Mp().arr(1).arr(17).uuid().u(1).str("t").str("b").map(0).str("c").neg_fix(-1)),
       "invalid value: integer `-1`, expected u32"},
      {"uid 2^32",
       inbox_with(
           Mp().arr(1).arr(17).uuid().u(1).str("t").str("b").map(0).str("c").u(1).u(4294967296)),
       "invalid value: integer `4294967296`, expected u32"},
      {"bad category", inbox_with(Mp().arr(1).arr(17).uuid().u(7)),
       "invalid value: integer `7`, expected variant index 0 <= i < 7"},
      {"bad state",
       inbox_with(
           Mp().arr(1).arr(17).uuid().u(1).str("t").str("b").map(0).str("c").u(1).u(1).str("Done")),
       "unknown variant `Done`, expected one of `PolicyEvaluation`, `AutoDecided`, "
       "`AwaitingNotification`, `Pending`, `NotifyFailed`, `Resolved`, `TimedOut`"},
      {"bad created_at",
       inbox_with(
           Mp().arr(1).arr(17).uuid().u(1).str("t").str("b").map(0).str("c").u(1).u(1).u(3).str(
               "yesterday")),
       "input contains invalid characters"},
      {"intent not tagged",
       inbox_with(Mp().arr(1).arr(17).with(session_head).nil().nil().nil().arr(0).boolean(true)),
       "invalid type: boolean `true`, expected internally tagged enum SignatureIntent"},
      {"sign payload of 2",
       inbox_with(Mp().arr(1)
                      .arr(18)
                      .with(session_head)
                      .nil()
                      .nil()
                      .nil()
                      .arr(0)
                      .nil()
                      .nil()
                      .arr(2)
                      .str("d")
                      .str("t")),
       "invalid length 2, expected struct SignPayload with 3 elements"},
      {"attempts as map",
       inbox_with(Mp().arr(1).arr(17).with(session_head).nil().nil().nil().map(0)),
       "invalid type: map, expected a sequence"},
      {"attempts as bin",
       inbox_with(Mp().arr(1).arr(17).with(session_head).nil().nil().nil().bin("\x03")),
       "invalid type: integer `3`, expected struct NotifyAttempt"},
      {"attempt empty map",
       inbox_with(Mp().arr(1).arr(17).with(session_head).nil().nil().nil().arr(1).map(0)),
       "missing field `backend`"},
      {"attempt of 4",
       inbox_with(Mp().arr(1)
                      .arr(17)
                      .with(session_head)
                      .nil()
                      .nil()
                      .nil()
                      .arr(1)
                      .arr(4)
                      .str("push")
                      .str("2026-01-02T03:04:05Z")
                      .boolean(true)
                      .nil()),
       "invalid length 4, expected struct NotifyAttempt with 5 elements"},
      {"attempt of 6",
       inbox_with(Mp().arr(1)
                      .arr(17)
                      .with(session_head)
                      .nil()
                      .nil()
                      .nil()
                      .arr(1)
                      .arr(6)
                      .str("push")
                      .str("2026-01-02T03:04:05Z")
                      .boolean(true)
                      .nil()
                      .nil()
                      .nil()),
       "array had incorrect length, expected 5"},
      {"attempt success 1",
       inbox_with(Mp().arr(1)
                      .arr(17)
                      .with(session_head)
                      .nil()
                      .nil()
                      .nil()
                      .arr(1)
                      .map(1)
                      .str("success")
                      .u(1)),
       "invalid type: integer `1`, expected a boolean"},
      {"attempt as bin",
       inbox_with(Mp().arr(1).arr(17).with(session_head).nil().nil().nil().arr(1).bin("a")),
       "invalid type: integer `97`, expected a string"},
      {"first failing attempt wins",
       inbox_with(
           Mp().arr(1).arr(17).with(session_head).nil().nil().nil().arr(2).map(0).raw({0xc1})),
       "missing field `backend`"},

      // The context map and its JSON values.
      {"context as array", inbox_with_context(Mp().arr(0)),
       "invalid type: sequence, expected a map"},
      {"context as bin", inbox_with_context(Mp().bin("")),
       "invalid type: byte array, expected a map"},
      {"context as nil", inbox_with_context(Mp().nil()),
       "invalid type: unit value, expected a map"},
      {"context key number", inbox_with_context(Mp().map(1).u(1).nil()),
       "invalid type: integer `1`, expected a string"},
      {"context key not utf-8", inbox_with_context(Mp().map(1).bin("\xff").nil()),
       "invalid value: byte array, expected a string"},
      {"context bin value", inbox_with_context(Mp().map(1).str("k").bin("x")),
       "invalid type: byte array, expected any valid JSON value"},
      {"context ext value", inbox_with_context(Mp().map(1).str("k").raw({0xd4, 1, 0})),
       "invalid type: newtype struct, expected any valid JSON value"},
      {"context text not utf-8", inbox_with_context(Mp().map(1).str("k").raw({0xa1, 0xff})),
       "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"object first key bin", inbox_with_context(Mp().map(1).str("k").map(1).bin("abc").nil()),
       "invalid type: byte array, expected a string key"},
      {"object first key number", inbox_with_context(Mp().map(1).str("k").map(1).u(1).nil()),
       "invalid type: integer `1`, expected a string key"},
      {"object later key number",
       inbox_with_context(Mp().map(1).str("k").map(2).str("a").nil().u(1).nil()),
       "invalid type: integer `1`, expected a string"},
      {"reserved inside context", inbox_with_context(Mp().map(1).str("k").arr(2).nil().raw({0xc1})),
       "wrong msgpack marker Reserved"},
  };
  // `c.name` is streamed into the failure message, so the failing case is identified. EXPECT_EQ
  // lets the remaining cases run after a mismatch.
  for (const auto& c : cases) EXPECT_EQ(error_of(c.payload), c.text) << c.name;
}

// Every payload must decode to the same minimal inbox. This shows that an absent optional field
// and a nil one are equal, and that the map and array forms of a session agree.
TEST(ReadInbox, SessionOptionalFields) {
  const LocalInbox want{"k", "p", {minimal_session()}};
  // In the last payload, 0xdd with a four-byte count of 1 is an array 32 holding one session. pid
  // comes as int 8 (0xd0) and uid as uint 64 (0xcf). The state is a one-entry map naming the unit
  // variant Pending with a nil value. The attempts element is an empty bin, which is accepted as
  // an empty sequence.
  const Mp payloads[] = {
      // Optional keys absent, or present as nil.
      inbox_with(Mp().arr(1).map(12).with(session_fields)),
      inbox_with_session(6, Mp().str("decided_at")
                                .nil()
                                .str("decision")
                                .nil()
                                .str("decision_source")
                                .nil()
                                .str("intent")
                                .nil()
                                .str("required_key_ref")
                                .nil()
                                .str("sign_payload")
                                .nil()),
      // 17 elements leave sign_payload out; 18 give it as nil.
      inbox_with(Mp().arr(1).arr(17).with(session_head).nil().nil().nil().arr(0).nil().nil()),
      inbox_with(Mp().arr(1).arr(18).with(session_head).nil().nil().nil().arr(0).nil().nil().nil()),
      // pid as int 8, uid as uint 64; sessions as an array 32 of one element.
      inbox_with(Mp().raw({0xdd, 0, 0, 0, 1})
                     .arr(17)
                     .uuid()
                     .u(1)
                     .str("t")
                     .str("b")
                     .map(0)
                     .str("c")
                     .sized(0xd0, 7)
                     .sized(0xcf, 1000)
                     .map(1)
                     .str("Pending")
                     .nil()
                     .str("2026-01-02T03:04:05Z")
                     .str("2026-01-02T03:10:00Z")
                     .nil()
                     .nil()
                     .nil()
                     .bin("")
                     .nil()
                     .nil()),
  };
  // ASSERT_TRUE stops this test before *r is dereferenced on a failure. The index `i` in each
  // message identifies which payload failed.
  for (std::size_t i = 0; i < std::size(payloads); ++i) {
    auto r = decode_local_inbox(payloads[i]);
    ASSERT_TRUE(r) << i << ": " << r.error().message();
    EXPECT_EQ(*r, want) << i;
  }
}

// Four encodings of an inbox with no sessions must all equal the same value. They cover keys in
// any order, field positions used as keys, the array form, and bytes left after the value.
TEST(ReadInbox, InboxKeysAndEmptyLists) {
  const LocalInbox want{"k", "p", {}};
  // In the second payload, unknown key 3 is skipped together with its nested map and array. The
  // "x" key's extension value and the bin key "extra" with its float are skipped too. Key 0 takes
  // a bin "k" as the host key string, and key 2 takes an empty bin as the empty sessions list.
  const Mp payloads[] = {
      Mp().map(3)
          .str("sessions")
          .arr(0)
          .str("host_petname")
          .str("p")
          .str("host_key_ed25519")
          .str("k"),
      // Positions as keys; position 3 and other unknown keys are skipped with their values.
      Mp().map(6)
          .u(3)
          .map(1)
          .str("x")
          .arr(2)
          .u(1)
          .nil()
          .u(0)
          .bin("k")
          .str("x")
          .raw({0xd5, 1, 2, 3})
          .u(2)
          .bin("")
          .bin("extra")
          .f32(1.5f)
          .u(1)
          .str("p"),
      Mp().arr(3).str("k").str("p").arr(0),
      // Trailing bytes are not looked at.
      Mp().arr(3).str("k").str("p").arr(0).raw({0xc1, 0xc1}),
  };
  // These run the same checks as the loop above, with the same index-tagged messages.
  for (std::size_t i = 0; i < std::size(payloads); ++i) {
    auto r = decode_local_inbox(payloads[i]);
    ASSERT_TRUE(r) << i << ": " << r.error().message();
    EXPECT_EQ(*r, want) << i;
  }
}

// Every optional session field is filled here, and the attempts mix the map and array forms of
// NotifyAttempt.
TEST(ReadInbox, FullSession) {
  PendingSession want = minimal_session();
  // 1767323160 is k_created plus 115 seconds. The ".5" fraction in the encoded timestamp text must
  // come out as 500000000 nanoseconds.
  want.decided_at = base::UtcTime{1767323160, 500000000};
  want.decision = Decision::Denied;
  want.decision_source = source::Cancelled{CancellationBy::Device};
  want.notify_attempts = {
      NotifyAttempt{"push", k_created, true, "m-1", std::nullopt},
      NotifyAttempt{"relay", k_expires, false, std::nullopt, "down"},
  };
  want.intent = intent::Generic{"title", "body"};
  want.required_key_ref =
      RequiredKeyRef{KeyAlgorithm::Secp256k1, material::EvmAddress{"0xab"}, std::nullopt};
  want.sign_payload = SignPayload{"AAEC", "raw", "h"};
  Mp extra;
  extra.str("decided_at").str("2026-01-02T03:06:00.5Z");
  // The decision is given by index 1 and must decode as Denied. decision_source is a one-entry map
  // from the variant name Cancelled to its fields.
  extra.str("decision").u(1);
  extra.str("decision_source").map(1).str("Cancelled").map(1).str("by").str("Device");
  // The intent's kind tag comes after its fields and is given as index 8. Index 8 is Generic in
  // the SignatureIntent variant order, so the tag's position in the map does not matter.
  extra.str("intent").map(3).str("body").str("body").str("title").str("title").str("kind").u(8);
  // This is the array form with three elements: algorithm index 1 (expected as Secp256k1), the key
  // material as a map tagged by "kind", and nil for the optional third element.
  extra.str("required_key_ref")
      .arr(3)
      .u(1)
      .map(2)
      .str("kind")
      .str("EvmAddress")
      .str("address_hex")
      .str("0xab")
      .nil();
  // The map holds four entries, but the unknown key "x" and its nested array are skipped. That
  // leaves data, payload_type and display_hash to fill SignPayload's three fields.
  extra.str("sign_payload")
      .map(4)
      .str("data")
      .str("AAEC")
      .str("payload_type")
      .str("raw")
      .str("x")
      .arr(2)
      .u(1)
      .map(1)
      .str("a")
      .nil()
      .str("display_hash")
      .str("h");
  // notify_attempts repeated after session_fields' empty list would be a duplicate, so the
  // attempts go in a session written out in full here.
  Mp session;
  // The header is 18: the twelve required entries plus the six optional ones in `extra`. Category
  // and state are given by index, 1 and 3, even though this is the map form.
  session.map(18);
  session.str("request_id").uuid().str("category").u(1).str("title").str("t").str("body").str("b");
  session.str("context").map(0).str("challenge").str("c").str("requester_pid").u(7);
  session.str("requester_uid").u(1000).str("state").u(3);
  session.str("created_at")
      .str("2026-01-02T03:04:05Z")
      .str("expires_at")
      .str("2026-01-02T03:10:00Z");
  // The first attempt is a map of four that leaves out the error key. The second is a five-element
  // array in the order backend, attempted_at, success, message_id, error. Its nil message_id and
  // "down" error become nullopt and "down".
  session.str("notify_attempts")
      .arr(2)
      .map(4)
      .str("backend")
      .str("push")
      .str("attempted_at")
      .str("2026-01-02T03:04:05Z")
      .str("success")
      .boolean(true)
      .str("message_id")
      .str("m-1")
      .arr(5)
      .str("relay")
      .str("2026-01-02T03:10:00Z")
      .boolean(false)
      .nil()
      .str("down");
  // `extra` has to follow the attempts so that the 18 entries counted in the header are all
  // present.
  session.append(extra);
  // The session is wrapped in a one-element sessions array inside the three-key inbox map.
  auto r = decode_local_inbox(inbox_with(Mp().arr(1).append(session)));
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->sessions.size(), 1u);
  EXPECT_EQ(r->sessions[0], want);
}

// Finds the single context of a one-session inbox decoded from `payload`.
Context context_of(const Mp& context) {
  // When decoding fails or does not yield exactly one session, this returns an empty Context. The
  // size assertion in the caller then fails instead of the code indexing into missing data.
  auto r = decode_local_inbox(inbox_with_context(context));
  EXPECT_TRUE(r) << r.error().message();
  if (!r || r->sessions.size() != 1) return {};
  return r->sessions[0].context;
}

// The map declares 12 keys, but "k" appears twice, so the decoded context holds 11.
TEST(ReadInbox, ContextValuesAsJson) {
  const auto max = std::numeric_limits<std::uint64_t>::max();
  // "neg" is the int 8 byte from uint8_t(-1), which decodes as signed -1, while int 8 5 becomes an
  // unsigned number. "min" is the int 64 encoding of the smallest int64. "bin key" shows that a
  // top-level key given as a bin is accepted.
  Context ctx =
      context_of(Mp().map(12)
                     .str("max")
                     .sized(0xcf, max)
                     .str("neg")
                     .sized(0xd0, std::uint8_t(-1))
                     .str("five")
                     .sized(0xd0, 5)
                     .str("nan")
                     .f64(std::nan(""))
                     .str("inf")
                     .f32(std::numeric_limits<float>::infinity())
                     .str("f32")
                     .f32(0.1f)
                     .str("obj")
                     .map(3)
                     .str("b")
                     .u(1)
                     .str("a")
                     .u(2)
                     .str("b")
                     .u(3)
                     .str("later bin key")
                     .map(2)
                     .str("a")
                     .nil()
                     .bin("abc")
                     .boolean(true)
                     .str("k")
                     .u(1)
                     .str("k")
                     .u(2)
                     .bin("bin key")
                     .arr(3)
                     .nil()
                     .boolean(false)
                     .str("s")
                     .str("min")
                     .sized(0xd3, std::uint64_t(std::numeric_limits<std::int64_t>::min())));
  // 12 entries minus the repeated "k" gives 11. Any other count means entries were dropped or
  // duplicated.
  ASSERT_EQ(ctx.size(), 11u);

  EXPECT_TRUE(ctx["max"].is_number_unsigned());
  EXPECT_EQ(ctx["max"].get<std::uint64_t>(), max);
  // A negative value must be stored as a signed integer. A nonnegative signed encoding such as
  // "five" is stored as unsigned.
  EXPECT_TRUE(ctx["neg"].is_number_integer() && !ctx["neg"].is_number_unsigned());
  EXPECT_EQ(ctx["neg"].get<std::int64_t>(), -1);
  EXPECT_TRUE(ctx["five"].is_number_unsigned());
  EXPECT_EQ(ctx["five"].get<std::uint64_t>(), 5u);
  // NaN and infinity have no JSON number form. The conversion stores them as null, whether the
  // value came as f64 or f32.
  EXPECT_TRUE(ctx["nan"].is_null());
  EXPECT_TRUE(ctx["inf"].is_null());
  EXPECT_TRUE(ctx["f32"].is_number_float());
  // The f32 is widened exactly, so the expected value is double(0.1f), which is not the double
  // literal 0.1.
  EXPECT_EQ(ctx["f32"].get<double>(), double(0.1f));
  // The output keeps insertion order, not sorted order. The repeated key "b" keeps its first
  // position and takes the later value 3.
  EXPECT_EQ(ctx["obj"].dump(), R"({"b":3,"a":2})");
  // Inside a nested object, a bin key after the first entry is accepted as the string "abc". A bin
  // as the first key is an error, as the ErrorTexts cases show.
  EXPECT_EQ(ctx["later bin key"].dump(), R"({"a":null,"abc":true})");
  EXPECT_EQ(ctx["k"].get<std::uint64_t>(), 2u);  // the later value wins
  EXPECT_EQ(ctx["bin key"].dump(), R"([null,false,"s"])");
  EXPECT_EQ(ctx["min"].get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
}

}  // namespace
}  // namespace karvel::protocol
