// Hostile reply payloads: counts that announce billions of entries, nesting past the depth
// budget, and megabyte-sized nesting. Each must end in a clean deserialization error
// without a large allocation or a deep recursion.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "msgpack/reader.hpp"
#include "protocol/decode.hpp"
#include "reply_bytes.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define KARVEL_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KARVEL_UNDER_ASAN 1
#endif
#endif

namespace karvel::protocol {

using msgpack::k_raw_value_key;
namespace {

using reply_test::Mp;

constexpr const char* k_short_marker = "IO error while reading marker: failed to fill whole buffer";
constexpr const char* k_short_data = "IO error while reading data: unexpected end of file";

Mp inbox_head() {
  return Mp().map(3).str("host_key_ed25519").str("k").str("host_petname").str("p");
}

// A one-session inbox whose session is an array holding `context` at its place, cut off
// right after it (or continued by `tail`).
Mp inbox_with_context(const Mp& context, const Mp& tail = Mp()) {
  return inbox_head()
      .str("sessions")
      .arr(1)
      .arr(17)
      .uuid()
      .u(1)
      .str("t")
      .str("b")
      .append(context)
      .append(tail);
}

// The session elements after context, up to notify_attempts.
Mp session_middle() {
  return Mp()
      .str("c")
      .u(7)
      .u(1000)
      .u(3)
      .str("2026-01-02T03:04:05Z")
      .str("2026-01-02T03:10:00Z")
      .nil()
      .nil()
      .nil();
}

std::string inbox_error(base::ByteView payload) {
  auto r = decode_local_inbox(payload);
  return r ? "(decoded)" : r.error().detail();
}

std::string response_error(base::ByteView payload) {
  auto r = decode_approval_reply(0x02, payload);
  return r ? "(decoded)" : r.error().detail();
}

struct Case {
  const char* name;
  Mp payload;
  bool inbox;  // decoded as a LocalInbox, else as an ApprovalResponse
  std::string text;
};

std::vector<Case> huge_count_cases() {
  const std::uint8_t all_ones[] = {0xff, 0xff, 0xff, 0xff};
  const base::ByteView count(all_ones);
  std::vector<Case> cases;
  cases.push_back({"sessions array 32", inbox_head().str("sessions").raw({0xdd}).raw(count), true,
                   k_short_marker});
  cases.push_back(
      {"sessions bin 32", inbox_head().str("sessions").raw({0xc6}).raw(count), true, k_short_data});
  cases.push_back({"16M sessions", inbox_head().str("sessions").raw({0xdd, 0x00, 0xff, 0xff, 0xff}),
                   true, k_short_marker});
  cases.push_back({"attempts array 32",
                   inbox_with_context(Mp().map(0), session_middle().raw({0xdd}).raw(count)), true,
                   k_short_marker});
  cases.push_back(
      {"16M attempts",
       inbox_with_context(Mp().map(0), session_middle().raw({0xdd, 0, 0xff, 0xff, 0xff})), true,
       k_short_marker});
  cases.push_back(
      {"context map 32", inbox_with_context(Mp().raw({0xdf}).raw(count)), true, k_short_marker});
  cases.push_back({"16M context entries", inbox_with_context(Mp().raw({0xdf, 0, 0xff, 0xff, 0xff})),
                   true, k_short_marker});
  cases.push_back({"json array 32", inbox_with_context(Mp().map(1).str("k").raw({0xdd}).raw(count)),
                   true, k_short_marker});
  cases.push_back({"json map 32", inbox_with_context(Mp().map(1).str("k").raw({0xdf}).raw(count)),
                   true, k_short_marker});
  cases.push_back({"json text 32", inbox_with_context(Mp().map(1).str("k").raw({0xdb}).raw(count)),
                   true, k_short_data});
  cases.push_back({"host key str 32", Mp().map(1).str("host_key_ed25519").raw({0xdb}).raw(count),
                   true, k_short_data});
  cases.push_back({"response map 32", Mp().raw({0xdf}).raw(count), false, k_short_marker});
  cases.push_back(
      {"skipped array 32", Mp().map(1).str("x").raw({0xdd}).raw(count), false, k_short_marker});
  cases.push_back({"skipped ext 32", Mp().map(1).str("x").raw({0xc9}).raw(count).raw({1}), false,
                   k_short_data});
  return cases;
}

TEST(RepliesHostile, HugeCountsFailWithoutLargeAllocations) {
  const auto cases = huge_count_cases();
  for (const auto& c : cases) {
    EXPECT_EQ(c.inbox ? inbox_error(c.payload) : response_error(c.payload), c.text) << c.name;
  }
#if defined(KARVEL_UNDER_ASAN)
  GTEST_SKIP() << "address space limits do not work under AddressSanitizer";
#else
  // Again in a child whose address space may grow by 256 MiB only: a reservation sized by
  // the announced count would fail there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        long pages = 0;
        if (FILE* f = std::fopen("/proc/self/statm", "r")) {
          if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
          std::fclose(f);
        }
        rlimit limit{};
        limit.rlim_cur = limit.rlim_max =
            rlim_t(pages) * rlim_t(::sysconf(_SC_PAGESIZE)) + (rlim_t(256) << 20);
        if (pages == 0 || ::setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(3);
        for (const auto& c : cases) {
          auto text = c.inbox ? inbox_error(c.payload) : response_error(c.payload);
          if (text != c.text) std::_Exit(1);
        }
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
#endif
}

TEST(RepliesHostile, DepthBudget) {
  auto nested_arrays = [](std::size_t n) {
    Mp m;
    for (std::size_t i = 0; i < n; ++i) m.raw({0x91});
    return m.nil();
  };
  auto response_with_unknown = [](const Mp& value) {
    Mp m;
    m.map(5).str("request_id").uuid().str("decision").u(0).str("challenge_echo").str("c");
    m.str("x").append(value).str("source").u(3);
    return m;
  };
  // The record's own map plus 1022 arrays is the deepest that reads.
  EXPECT_EQ(response_error(response_with_unknown(nested_arrays(1022))), "(decoded)");
  EXPECT_EQ(response_error(response_with_unknown(nested_arrays(1023))), "depth limit exceeded");

  // Inside a context: inbox map, sessions, session, context map and 1019 arrays.
  auto ctx = [&](std::size_t n) {
    return inbox_with_context(Mp().map(1).str("k").append(nested_arrays(n)),
                              session_middle().arr(0).nil().nil());
  };
  EXPECT_EQ(inbox_error(ctx(1019)), "(decoded)");
  EXPECT_EQ(inbox_error(ctx(1020)), "depth limit exceeded");
  // Maps count like arrays.
  Mp maps;
  for (int i = 0; i < 1020; ++i) maps.map(1).str("a");
  EXPECT_EQ(inbox_error(inbox_with_context(Mp().map(1).str("k").append(maps).nil())),
            "depth limit exceeded");
}

TEST(RepliesHostile, MegabyteOfNesting) {
  constexpr std::size_t k_mib = 1 << 20;
  // 1 MiB of one-element arrays as a context value, and as a skipped value.
  Mp arrays;
  arrays.raw(base::ByteView(base::Bytes(k_mib, 0x91)));
  EXPECT_EQ(inbox_error(inbox_with_context(Mp().map(1).str("k").append(arrays))),
            "depth limit exceeded");
  EXPECT_EQ(response_error(Mp().map(1).str("x").append(arrays)), "depth limit exceeded");

  // 1 MiB of "[" as the raw JSON text of a context value: refused by the JSON parser,
  // without recursing once per bracket.
  auto r = decode_local_inbox(inbox_with_context(
      Mp().map(1).str("k").map(1).str(k_raw_value_key).str(std::string(k_mib, '[')),
      session_middle().arr(0).nil().nil()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ClientError::Kind::Deserialize);
}

TEST(RepliesHostile, RawJsonContextValuesKeepTheDepthBudget) {
  auto raw_context = [](const std::string& text) {
    return inbox_with_context(Mp().map(1).str("k").map(1).str(k_raw_value_key).str(text),
                              session_middle().arr(0).nil().nil());
  };
  auto brackets = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  // A balanced megabyte of brackets parses as JSON but nests far past the budget.
  EXPECT_EQ(inbox_error(raw_context(brackets(1 << 19))), "depth limit exceeded");
  // The same limit as MessagePack nesting at that place: 1019 arrays read, 1020 do not.
  EXPECT_EQ(inbox_error(raw_context(brackets(1019))), "(decoded)");
  EXPECT_EQ(inbox_error(raw_context(brackets(1020))), "depth limit exceeded");

  auto r = decode_local_inbox(raw_context(R"([1,{"a":-2}])"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->sessions.at(0).context.at("k").dump(), R"([1,{"a":-2}])");
}

}  // namespace
}  // namespace karvel::protocol
