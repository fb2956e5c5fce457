// Unit enumerations and DecisionSource read from MessagePack.

#include <gtest/gtest.h>

#include "msgpack/described.hpp"
#include "msgpack/msgpack_bytes.hpp"
#include "protocol/records.hpp"

namespace karvel::protocol {

using msgpack::read_value;
namespace {

using test::Mp;
using test::outcome;
using test::read_over;

// Unit enums are accepted as a text name, an unsigned index, a byte-string name, or a one-entry
// map from name to nil.
TEST(UnitEnums, NamesIndicesAndOneEntryMaps) {
  EXPECT_EQ(read_over(Mp().str("RateLimited"), read_value<ErrorCode>).value(),
            ErrorCode::RateLimited);
  // Index 5 is Internal, the sixth of the six ErrorCode variants in the order the unknown-variant
  // message lists them.
  EXPECT_EQ(read_over(Mp().u(5), read_value<ErrorCode>).value(), ErrorCode::Internal);
  EXPECT_EQ(read_over(Mp().bin("Unauthorized"), read_value<ErrorCode>).value(),
            ErrorCode::Unauthorized);
  EXPECT_EQ(read_over(Mp().u(3), read_value<CancellationBy>).value(), CancellationBy::Device);
  EXPECT_EQ(read_over(Mp().map(1).str("Deny").nil(), read_value<PolicyAction>).value(),
            PolicyAction::Deny);
  EXPECT_EQ(read_over(Mp().raw({0xde, 0, 1}).u(2).nil(), read_value<PolicyAction>).value(),
            PolicyAction::RequireHuman);
  EXPECT_EQ(read_over(Mp().raw({0xcd, 0, 4}), read_value<KeyAlgorithm>).value(),
            KeyAlgorithm::RsaPss);
  EXPECT_EQ(read_over(Mp().str("TimedOut"), read_value<SessionState>).value(),
            SessionState::TimedOut);
  EXPECT_EQ(read_over(Mp().str("RemoteSign"), read_value<RequestCategory>).value(),
            RequestCategory::RemoteSign);

  // Each case pairs the input bytes with the exact error text that outcome must return.
  struct Case {
    const char* name;
    Mp input;
    std::string error;
  };
  // A byte-string name with bad UTF-8 still reaches the unknown-variant message, while a text
  // string with bad UTF-8 fails at decoding. A signed integer is refused even when its value is a
  // valid index.
  const Case error_code[] = {
      {"index past the end", Mp().u(6),
       "invalid value: integer `6`, expected variant index 0 <= i < 6"},
      {"unknown name", Mp().str("TimedOut"),
       "unknown variant `TimedOut`, expected one of `RateLimited`, `Unauthorized`, "
       "`UnknownMessageType`, "
       "`MalformedPayload`, `UnknownRequest`, `Internal`"},
      {"invalid UTF-8 byte name", Mp().bin("x\xff"),
       "unknown variant `x\xef\xbf\xbd`, expected one of `RateLimited`, `Unauthorized`, "
       "`UnknownMessageType`, "
       "`MalformedPayload`, `UnknownRequest`, `Internal`"},
      {"invalid UTF-8 text name", Mp().raw({0xa1, 0xff}),
       "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"negative index", Mp().raw({0xff}),
       "invalid type: integer `-1`, expected variant identifier"},
      {"signed index", Mp().i8(2), "invalid type: integer `2`, expected variant identifier"},
      {"nil", Mp().nil(), "invalid type: unit value, expected variant identifier"},
      {"float", Mp().f64(1), "invalid type: floating point `1.0`, expected variant identifier"},
      {"array", Mp().arr(1).str("Internal"), "invalid type: sequence, expected variant identifier"},
      {"fixext", Mp().raw({0xd4, 0, 0}),
       "invalid type: newtype struct, expected variant identifier"},
      {"unit variant with a boolean", Mp().map(1).str("Internal").boolean(true),
       "wrong msgpack marker True"},
      {"unit variant with an integer", Mp().map(1).str("Internal").u(0),
       "wrong msgpack marker FixPos(0)"},
      {"unit variant without a value", Mp().map(1).str("Internal"),
       "IO error while reading marker: failed to fill whole buffer"},
      {"map with two keys", Mp().map(2).str("Internal").nil().str("Internal").nil(),
       "array had incorrect length, expected 2"},
      {"empty map", Mp().map(0), "array had incorrect length, expected 0"},
      {"map16 cut short", Mp().raw({0xde, 0}),
       "IO error while reading data: failed to fill whole buffer"},
      {"reserved marker", Mp().raw({0xc1}), "wrong msgpack marker Reserved"},
      {"nothing", Mp(), "IO error while reading marker: failed to fill whole buffer"},
  };
  // SCOPED_TRACE tags any mismatch with the case name, so one failing row can be told apart from
  // the others.
  for (const auto& c : error_code) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(c.input, read_value<ErrorCode>), c.error);
  }
  // Index limits follow each enum's size: CancellationBy has four variants and Decision has three.
  // Near-miss names such as Approve are rejected.
  EXPECT_EQ(outcome(Mp().u(4), read_value<CancellationBy>),
            "invalid value: integer `4`, expected variant index 0 <= i < 4");
  EXPECT_EQ(outcome(Mp().str("Approve"), read_value<Decision>),
            "unknown variant `Approve`, expected one of `Approved`, `Denied`, `TimedOut`");
  EXPECT_EQ(outcome(Mp().u(3), read_value<Decision>),
            "invalid value: integer `3`, expected variant index 0 <= i < 3");
}

TEST(OptionalValues, NilIsAbsent) {
  // Nil reads as absent, while an empty string is a present value. Other errors pass through the
  // optional unchanged.
  EXPECT_EQ(read_over(Mp().nil(), read_value<std::optional<std::string>>).value(), std::nullopt);
  EXPECT_EQ(read_over(Mp().str(""), read_value<std::optional<std::string>>).value(),
            std::optional<std::string>(""));
  EXPECT_EQ(outcome(Mp().raw({0xc1}), read_value<std::optional<std::string>>),
            "wrong msgpack marker Reserved");
  EXPECT_EQ(outcome(Mp(), read_value<std::optional<std::string>>),
            "IO error while reading marker: failed to fill whole buffer");
  // The optional wrapper keeps every enum form: index 2 gives TimedOut, the third Decision.
  EXPECT_EQ(read_over(Mp().u(2), read_value<std::optional<Decision>>).value(), Decision::TimedOut);
  EXPECT_EQ(read_over(Mp().map(1).str("Denied").nil(), read_value<std::optional<Decision>>).value(),
            Decision::Denied);
  // Times must be RFC 3339 text. One second after the epoch gives seconds == 1, and a bare integer
  // is refused.
  EXPECT_EQ(read_over(Mp().str("1970-01-01T00:00:01Z"), read_value<std::optional<base::UtcTime>>)
                .value()
                ->seconds,
            1);
  EXPECT_EQ(outcome(Mp().u(1), read_value<std::optional<base::UtcTime>>),
            "invalid type: integer `1`, expected an RFC 3339 formatted date and time string");
}

// ---------------------------------------------------------------------------------------
// DecisionSource

TEST(DecisionSourceReader, UnitVariantsInEveryForm) {
  // Wire indices taken from the variant list in the unknown-variant message: CliOverride 3,
  // Timeout 4, NotifyFailed 5, NoSuchKey 8.
  const std::pair<std::string, std::size_t> units[] = {
      {"CliOverride", 3}, {"Timeout", 4}, {"NotifyFailed", 5}, {"NoSuchKey", 8}};
  for (const auto& [name, index] : units) {
    SCOPED_TRACE(name);
    // Four forms for each unit variant. The index() check shows that the variant's alternative
    // order matches the wire index.
    for (const Mp& m :
         {Mp().str(name), Mp().u(index), Mp().map(1).str(name).nil(), Mp().map(1).u(index).nil()}) {
      auto got = read_over(m, read_value<DecisionSource>);
      ASSERT_TRUE(got) << name << ": " << got.error().message();
      EXPECT_EQ(got->index(), index);
    }
  }
}

TEST(DecisionSourceReader, StructVariants) {
  const DecisionSource phone = source::Device{"phone-1"};
  // Device by name with a map, by name with an array, and by index 6. An extra unknown field is
  // skipped.
  EXPECT_EQ(read_over(Mp().map(1).str("Device").map(1).str("device_id").str("phone-1"),
                      read_value<DecisionSource>)
                .value(),
            phone);
  EXPECT_EQ(read_over(Mp().map(1).str("Device").arr(1).str("phone-1"), read_value<DecisionSource>)
                .value(),
            phone);
  EXPECT_EQ(
      read_over(Mp().map(1).u(6).map(1).str("device_id").str("phone-1"), read_value<DecisionSource>)
          .value(),
      phone);
  EXPECT_EQ(read_over(Mp().map(1)
                          .str("Device")
                          .map(2)
                          .str("device_id")
                          .str("phone-1")
                          .str("extra")
                          .arr(2)
                          .u(1)
                          .u(2),
                      read_value<DecisionSource>)
                .value(),
            phone);

  // A missing token key or a nil in the array form leaves the token absent. The array itself still
  // needs both elements.
  EXPECT_EQ(read_over(Mp().map(1).str("NotificationButton").map(1).str("backend").str("push"),
                      read_value<DecisionSource>)
                .value(),
            DecisionSource(source::NotificationButton{"push", std::nullopt}));
  EXPECT_EQ(read_over(Mp().map(1).str("NotificationButton").arr(2).str("push").nil(),
                      read_value<DecisionSource>)
                .value(),
            DecisionSource(source::NotificationButton{"push", std::nullopt}));
  EXPECT_EQ(
      read_over(Mp().map(1).u(0).arr(2).str("push").str("tok"), read_value<DecisionSource>).value(),
      DecisionSource(source::NotificationButton{"push", "tok"}));
  // Struct fields may also be keyed by their integer position; here 0 stands for the first field.
  EXPECT_EQ(
      read_over(Mp().map(1).str("PolicyAutoDeny").map(1).u(0).str("r1"), read_value<DecisionSource>)
          .value(),
      DecisionSource(source::PolicyAutoDeny{"r1"}));
  EXPECT_EQ(
      read_over(Mp().map(1).str("PolicyAutoApprove").arr(1).str("r2"), read_value<DecisionSource>)
          .value(),
      DecisionSource(source::PolicyAutoApprove{"r2"}));

  const DecisionSource admin = source::Cancelled{CancellationBy::Admin};
  // The field by takes CancellationBy in any of its forms: name, index 2, or a one-entry map.
  EXPECT_EQ(read_over(Mp().map(1).str("Cancelled").map(1).str("by").str("Admin"),
                      read_value<DecisionSource>)
                .value(),
            admin);
  EXPECT_EQ(
      read_over(Mp().map(1).str("Cancelled").map(1).str("by").u(2), read_value<DecisionSource>)
          .value(),
      admin);
  EXPECT_EQ(read_over(Mp().map(1).str("Cancelled").map(1).str("by").map(1).str("Admin").nil(),
                      read_value<DecisionSource>)
                .value(),
            admin);
}

TEST(DecisionSourceReader, Errors) {
  struct Case {
    const char* name;
    Mp input;
    std::string error;
  };
  // A byte string in place of a struct is read as a sequence of small integers. So bin("a") fails
  // at the integer 97, and an empty one fails on length.
  const Case cases[] = {
      {"unit variant with an integer", Mp().map(1).str("CliOverride").u(0),
       "wrong msgpack marker FixPos(0)"},
      {"unit variant with a map", Mp().map(1).str("CliOverride").map(0),
       "wrong msgpack marker FixMap(0)"},
      {"unit variant without a value", Mp().map(1).str("CliOverride"),
       "IO error while reading marker: failed to fill whole buffer"},
      {"struct variant by name alone", Mp().str("Device"),
       "invalid type: unit variant, expected struct variant"},
      {"struct variant by index alone", Mp().u(0),
       "invalid type: unit variant, expected struct variant"},
      {"empty map", Mp().map(0), "array had incorrect length, expected 0"},
      {"map with two keys", Mp().map(2).str("Timeout").nil().str("NoSuchKey").nil(),
       "array had incorrect length, expected 2"},
      {"map32 cut short", Mp().raw({0xdf, 0, 0}),
       "IO error while reading data: failed to fill whole buffer"},
      {"device as empty array", Mp().map(1).str("Device").arr(0),
       "invalid length 0, expected struct variant DecisionSource::Device with 1 element"},
      {"device as two-element array", Mp().map(1).str("Device").arr(2).str("a").str("b"),
       "array had incorrect length, expected 1"},
      {"device without device_id", Mp().map(1).str("Device").map(0), "missing field `device_id`"},
      {"device as nil", Mp().map(1).str("Device").nil(),
       "invalid type: unit value, expected struct variant DecisionSource::Device"},
      {"device as text", Mp().map(1).str("Device").str("x"),
       "invalid type: string \"x\", expected struct variant DecisionSource::Device"},
      {"device as fixext", Mp().map(1).str("Device").raw({0xd4, 0, 0}),
       "invalid type: newtype struct, expected struct variant DecisionSource::Device"},
      {"duplicate device_id",
       Mp().map(1).str("Device").map(2).str("device_id").str("a").str("device_id").str("b"),
       "duplicate field `device_id`"},
      {"device as byte string", Mp().map(1).str("Device").bin("a"),
       "invalid type: integer `97`, expected a string"},
      {"device as empty byte string", Mp().map(1).str("Device").bin(""),
       "invalid length 0, expected struct variant DecisionSource::Device with 1 element"},
      {"cancelled as byte string", Mp().map(1).str("Cancelled").bin("\x02"),
       "invalid type: integer `2`, expected enum CancellationBy"},
      {"cancelled by index past the end", Mp().map(1).str("Cancelled").map(1).str("by").u(4),
       "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {"short notification button", Mp().map(1).str("NotificationButton").arr(1).str("push"),
       "invalid length 1, expected struct variant DecisionSource::NotificationButton with 2 "
       "elements"},
      {"array", Mp().arr(2).str("Device").str("phone-1"),
       "invalid type: sequence, expected variant identifier"},
      {"unknown name", Mp().str("Nope"),
       "unknown variant `Nope`, expected one of `NotificationButton`, `PolicyAutoApprove`, "
       "`PolicyAutoDeny`, "
       "`CliOverride`, `Timeout`, `NotifyFailed`, `Device`, `Cancelled`, `NoSuchKey`"},
      {"index past the end", Mp().u(9),
       "invalid value: integer `9`, expected variant index 0 <= i < 9"},
      {"nothing", Mp(), "IO error while reading marker: failed to fill whole buffer"},
  };
  // Each case must fail with its exact message, so a change in error wording shows up here.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(c.input, read_value<DecisionSource>), c.error);
  }
  // An optional DecisionSource treats nil as absent, while a bare DecisionSource has no nil form.
  EXPECT_EQ(read_over(Mp().nil(), read_value<std::optional<DecisionSource>>).value(), std::nullopt);
}

}  // namespace
}  // namespace karvel::protocol
