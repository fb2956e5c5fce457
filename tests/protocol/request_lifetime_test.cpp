/*
 * Checks how the karvel.lifetime.v1 context entry is read and written. parse_request_lifetime
 * returns false when that key is absent. It returns true for the string until_decided, or for an
 * object whose only key is until_decided with a null value. Every other shape fails with one fixed
 * message. The tests also check that insert_lifetime_until_decided overwrites an existing entry,
 * and that is_far_future_deadline matches one exact instant.
 */
#include "protocol/request_lifetime.hpp"

#include <gtest/gtest.h>

namespace karvel::protocol {
namespace {

using base::JsonValue;

TEST(RequestLifetime, ReadsBothAcceptedFormsAndRefusesTheRest) {
  Context absent{{"karvel.lifetime.v2", "until_decided"}};
  // Only the v1 key is read, so a v2 key holding the accepted string still counts as absent.
  EXPECT_EQ(parse_request_lifetime(absent), false);

  JsonValue unit = JsonValue::object();
  unit["until_decided"] = nullptr;
  for (const JsonValue& ok : {JsonValue("until_decided"), unit}) {
    EXPECT_EQ(parse_request_lifetime(Context{{"karvel.lifetime.v1", ok}}), true) << ok.dump();
  }

  JsonValue non_null = JsonValue::object();
  non_null["until_decided"] = true;
  JsonValue two = unit;
  two["x"] = nullptr;
  JsonValue other_key = JsonValue::object();
  other_key["Until_Decided"] = nullptr;
  // Each entry breaks one rule: a null, wrong case, a leading space, a non-null member, an extra
  // key, a misspelt key, an empty object, an array, a bool and a number. All of them give the same
  // error.
  const JsonValue bad[] = {nullptr,
                           JsonValue("Until_Decided"),
                           JsonValue(" until_decided"),
                           non_null,
                           two,
                           other_key,
                           JsonValue::object(),
                           JsonValue::array({"until_decided"}),
                           JsonValue(true),
                           JsonValue(1u)};
  for (const JsonValue& v : bad) {
    SCOPED_TRACE(v.dump());
    auto r = parse_request_lifetime(Context{{"karvel.lifetime.v1", v}});
    ASSERT_FALSE(r) << v.dump();
    EXPECT_EQ(r.error(), "invalid karvel.lifetime.v1");
  }
}

TEST(RequestLifetime, InsertReplacesAnyEarlierValue) {
  Context c{{"karvel.lifetime.v1", 5u}, {"other", "kept"}};
  insert_lifetime_until_decided(c);
  // The size stays 2 because the old value 5 is replaced in place and the unrelated key is kept.
  EXPECT_EQ(c.size(), 2u);
  EXPECT_EQ(c.at("karvel.lifetime.v1"), JsonValue("until_decided"));
  EXPECT_EQ(parse_request_lifetime(c), true);
}

TEST(RequestLifetime, FarFutureDeadlineIsExact) {
  auto deadline = base::parse_rfc3339("9999-12-31T23:59:59Z").value();
  EXPECT_TRUE(is_far_future_deadline(deadline));
  // One nanosecond either side of the deadline already fails, and so does a half-second fraction.
  // The match is exact, with no range.
  EXPECT_FALSE(is_far_future_deadline({deadline.seconds, 1}));
  EXPECT_FALSE(is_far_future_deadline({deadline.seconds - 1, 999999999}));
  EXPECT_FALSE(is_far_future_deadline(base::parse_rfc3339("9999-12-31T23:59:59.5Z").value()));
}

}  // namespace
}  // namespace karvel::protocol
