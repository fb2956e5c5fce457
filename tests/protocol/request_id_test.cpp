/*
 * Checks the UUID version 7 request ids and the challenges. Two helpers read the 48-bit timestamp
 * and the counter field back out of the 16 id bytes. The tests feed UuidV7Generator chosen
 * milliseconds and random words to check where each part lands, the counter rules for the same, an
 * earlier and a later millisecond, and counter overflow. They also check that the process-wide
 * helpers return increasing ids and fresh 43-character challenges.
 */
#include "protocol/request_id.hpp"

#include <gtest/gtest.h>

#include <set>

#include "base/base64.hpp"

namespace karvel::protocol {
namespace {

// Reads bytes 0 to 5 big-endian as the millisecond timestamp.
std::uint64_t timestamp_ms(const base::Uuid& id) {
  std::uint64_t ts = 0;
  for (int i = 0; i < 6; ++i) ts = (ts << 8) | id.bytes[i];
  return ts;
}

// hi takes the low 4 bits of byte 6 and all of byte 7 (12 bits). lo takes the low 6 bits of byte 8
// and bytes 9 to 11 (30 bits). So this reads a 42-bit field that skips the version nibble and the
// variant bits.
std::uint64_t counter_of(const base::Uuid& id) {
  const std::uint64_t hi = ((id.bytes[6] & 0x0Fu) << 8) | id.bytes[7];
  std::uint64_t lo = id.bytes[8] & 0x3Fu;
  for (int i = 9; i < 12; ++i) lo = (lo << 8) | id.bytes[i];
  return (hi << 30) | lo;
}

// Version 7 is the high nibble of byte 6, and the variant is the top two bits of byte 8.
void expect_v7_layout(const base::Uuid& id) {
  EXPECT_EQ(id.bytes[6] >> 4, 7) << id.to_string();
  EXPECT_EQ(id.bytes[8] >> 6, 2) << id.to_string();  // RFC variant 0b10
}

TEST(RequestId, LayoutPutsTimestampCounterAndRandomInPlace) {
  UuidV7Generator gen;
  const std::uint64_t seed = 0x1ABCDEF01234;  // wider than 41 bits: the top must be cut
  const std::uint64_t ms = 0x0123456789AB;
  auto id = gen.next(ms, [&] { return seed; });
  expect_v7_layout(id);
  EXPECT_EQ(timestamp_ms(id), ms);
  // The worked value is 0x1ABCDEF01234 masked to 41 bits, which gives 0xBCDEF01234 as the counter.
  EXPECT_EQ(counter_of(id), seed & ((std::uint64_t{1} << 41) - 1));
  EXPECT_EQ(id.bytes[12], 0xDE);  // low 32 bits of the random word
  EXPECT_EQ(id.bytes[15], 0x34);
}

TEST(RequestId, CounterRulesKeepIdentifiersIncreasing) {
  UuidV7Generator gen;
  auto zero = [] { return std::uint64_t{0}; };
  auto a = gen.next(1000, zero);
  auto b = gen.next(1000, zero);  // same millisecond: counter + 1
  auto c = gen.next(999, zero);   // clock went back: timestamp kept, counter + 1
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_EQ(timestamp_ms(c), 1000u);
  // The counter runs a=0, b=1, c=2 across the three calls that share millisecond 1000.
  EXPECT_EQ(counter_of(c), 2u);
  auto d = gen.next(1001, [] { return std::uint64_t{5}; });  // new millisecond: reseeded
  EXPECT_EQ(counter_of(d), 5u);
  EXPECT_LT(c, d);
}

TEST(RequestId, CounterOverflowMovesTimestampOn) {
  // The generator starts as if it last issued millisecond 2000 with the counter one below its
  // maximum. The next call reaches the maximum, and the call after that must move on to 2001 and
  // reseed from the random word.
  UuidV7Generator gen(2000, UuidV7Generator::k_counter_max - 1);
  auto seven = [] { return std::uint64_t{7}; };
  auto top = gen.next(2000, seven);
  EXPECT_EQ(counter_of(top), UuidV7Generator::k_counter_max);
  EXPECT_EQ(timestamp_ms(top), 2000u);
  auto wrapped = gen.next(2000, seven);
  EXPECT_EQ(timestamp_ms(wrapped), 2001u);
  EXPECT_EQ(counter_of(wrapped), 7u);
  EXPECT_LT(top, wrapped);
  expect_v7_layout(top);
  expect_v7_layout(wrapped);
}

TEST(RequestId, ProcessGeneratorIncreases) {
  base::Uuid prev = new_request_id();
  expect_v7_layout(prev);
  // new_request_keys draws from the same generator.
  for (int i = 0; i < 1000; ++i) {
    // Alternating between the two entry points checks that both draw from one generator and so
    // stay ordered against each other.
    base::Uuid id = i % 2 ? new_request_id() : new_request_keys().request_id;
    ASSERT_LT(prev, id);
    prev = id;
  }
}

TEST(Challenge, IsFortyThreeUrlSafeCharactersOfFreshRandom) {
  std::set<std::string> seen;
  for (int i = 0; i < 16; ++i) {
    // 43 base64url characters without padding carry 258 bits, which fits the 32 bytes checked
    // below. The set then shows that 16 draws gave 16 distinct values.
    const std::string c = i % 2 ? new_challenge() : new_request_keys().challenge;
    ASSERT_EQ(c.size(), 43u);
    EXPECT_EQ(
        c.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos)
        << c;
    // value_or turns a decode failure into an empty buffer, so it fails as size 0 rather than
    // throwing.
    EXPECT_EQ(base::base64url_decode(c).value_or(base::Bytes{}).size(), 32u);
    seen.insert(c);
  }
  EXPECT_EQ(seen.size(), 16u);
}

}  // namespace
}  // namespace karvel::protocol
