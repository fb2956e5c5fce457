// Reading records out of TOML documents: the table and positional forms, defaults, the
// value readers and their exact error texts, spans and key paths.

#include "base/toml_record.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <map>

#include "base/try.hpp"

namespace karvel::base {
namespace {

// Records shaped like the proxy configuration, enough to show every rule.
struct Dest {
  std::string host_pubkey, remote_user, label;

  // Reads a table with these three keys, or an array whose first three elements fill them in chain
  // order; the positional error case expects exactly 3 elements.
  [[nodiscard]] static TomlResult<Dest> from_toml_item(TomlValue&& v) {
    Dest d;
    // When read fails, its error is what the caller receives, carrying the key path and span that
    // the error tests below check.
    KARVEL_TRY(TomlRecord("Dest")
                   .required("host_pubkey", d.host_pubkey, string_from_toml_item)
                   .required("remote_user", d.remote_user, string_from_toml_item)
                   .required("label", d.label, string_from_toml_item)
                   .read(std::move(v)));
    return d;
  }
};

struct RemoteKey {
  std::string pubkey;
  std::optional<std::string> label;

  // In a table, a missing label stays nullopt; in the positional form ["k"] alone is a whole
  // RemoteKey, as the ten-element Proxy array shows.
  [[nodiscard]] static TomlResult<RemoteKey> from_toml_item(TomlValue&& v) {
    RemoteKey k;
    KARVEL_TRY(TomlRecord("RemoteKey")
                   .required("pubkey", k.pubkey, string_from_toml_item)
                   .optional("label", k.label, optional_string_from_toml_item)
                   .read(std::move(v)));
    return k;
  }
};

struct Proxy {
  std::string socket_path;
  std::optional<std::string> backing_agent;
  std::string karveld_socket;
  // These initial values never survive a read: with_default stores its own default when the key is
  // absent, and the only-required-key test expects false, an empty list and 120.
  bool always_require_approval = true;
  std::vector<std::string> allowed_key_fingerprints{"stale"};
  std::optional<Dest> destination;
  std::vector<Dest> destinations;
  std::vector<std::filesystem::path> standalone_keys;
  std::vector<RemoteKey> remote_keys;
  std::uint32_t remote_sign_timeout_secs = 0;

  [[nodiscard]] static TomlResult<Proxy> from_toml_item(TomlValue&& v) {
    Proxy p;
    // required_in_sequence sets how short the positional form may be: the two fields before it
    // must be present even though backing_agent is optional, so a two-element array reads while a
    // one-element array fails with "expected struct Proxy with 10 elements", 10 being the field
    // count. Fields after it take their defaults when the array stops early.
    KARVEL_TRY(TomlRecord("Proxy")
                   .required("socket_path", p.socket_path, string_from_toml_item)
                   .optional("backing_agent", p.backing_agent, optional_string_from_toml_item)
                   .required_in_sequence()
                   .with_default("karveld_socket", p.karveld_socket, string_from_toml_item,
                                 std::string("/run/karvel/karveld.sock"))
                   .with_default("always_require_approval", p.always_require_approval,
                                 bool_from_toml_item, false)
                   .with_default("allowed_key_fingerprints", p.allowed_key_fingerprints,
                                 string_list_from_toml_item, std::vector<std::string>{})
                   .optional("destination", p.destination, Dest::from_toml_item)
                   .with_default(
                       "destinations", p.destinations,
                       [](TomlValue&& x) {
                         // Adapts the element reader to the one-argument reader with_default
                         // takes; each element may be a Dest table or a three-element array.
                         return list_from_toml_item(std::move(x), Dest::from_toml_item);
                       },
                       std::vector<Dest>{})
                   .with_default("standalone_keys", p.standalone_keys, path_list_from_toml_item,
                                 std::vector<std::filesystem::path>{})
                   .with_default(
                       "remote_keys", p.remote_keys,
                       [](TomlValue&& x) {
                         return list_from_toml_item(std::move(x), RemoteKey::from_toml_item);
                       },
                       std::vector<RemoteKey>{})
                   .with_default("remote_sign_timeout_secs", p.remote_sign_timeout_secs,
                                 u32_from_toml_item, std::uint32_t{120})
                   .read(std::move(v)));
    return p;
  }
};

struct File {
  Proxy ssh_agent;

  // A document without ssh_agent fails with an empty key path and no span, because there is no
  // value to point at.
  [[nodiscard]] static TomlResult<File> from_toml_item(TomlValue&& v) {
    File f;
    KARVEL_TRY(TomlRecord("File")
                   .required("ssh_agent", f.ssh_agent, Proxy::from_toml_item)
                   .read(std::move(v)));
    return f;
  }
};

// Errors from here carry the document text, which is what lets display print the offending source
// line.
[[nodiscard]] TomlResult<File> read_file(std::string_view text) {
  return read_toml_document(text, File::from_toml_item);
}

TEST(TomlRecord, TableWithOnlyTheRequiredKeyTakesEveryDefault) {
  struct Case {
    const char* name;
    const char* doc;
  };
  // Header, inline and dotted forms build the same Proxy, so the reader doesn't depend on how the
  // table was written.
  const Case cases[] = {
      {"table", "[ssh_agent]\nsocket_path = \"/s\"\n"},
      {"inline table", "ssh_agent = { socket_path = \"/s\" }\n"},
      {"dotted key", "ssh_agent.socket_path = \"/s\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_file(c.doc);
    ASSERT_TRUE(r) << r.error().display();
    const Proxy& p = r->ssh_agent;
    EXPECT_EQ(p.socket_path, "/s");
    EXPECT_FALSE(p.backing_agent);
    EXPECT_EQ(p.karveld_socket, "/run/karvel/karveld.sock");
    EXPECT_FALSE(p.always_require_approval);
    EXPECT_TRUE(p.allowed_key_fingerprints.empty());
    EXPECT_FALSE(p.destination);
    EXPECT_TRUE(p.destinations.empty() && p.standalone_keys.empty() && p.remote_keys.empty());
    EXPECT_EQ(p.remote_sign_timeout_secs, 120u);
  }
}

TEST(TomlRecord, ReadsEveryFieldAndSkipsUnknownKeys) {
  // The document mixes things the reader must skip: top-level extras, a key spelled with different
  // case, unknown keys and tables, and an extra key inside the inline destination. destinations
  // mixes the positional and table forms in one array, and remote_keys comes from an array of
  // tables.
  const char* doc = R"(
top_level_extra = [1, "mixed", { deep = [[]] }]
[ssh_agent]
Socket_Path = "ignored: keys match case-sensitively"
socket_path = "/s"
backing_agent = "/b"
unknown = { nested = { table = [1, 2.5, "x", 1979-05-27] } }
remote_sign_timeout_secs = 4294967295
standalone_keys = ["~/.ssh/id_ed25519", "$HOME/k"]
destination = { host_pubkey = "ssh-ed25519 AAAA", remote_user = "ops", label = "prod", note = 1 }
destinations = [["h1", "u1", "l1"], { host_pubkey = "h2", remote_user = "u2", label = "l2" }]
[[ssh_agent.remote_keys]]
pubkey = "k1"
label = "phone"
[[ssh_agent.remote_keys]]
pubkey = "k2"
[ssh_agent.extra_table]
x = 1
)";
  auto r = read_file(doc);
  ASSERT_TRUE(r) << r.error().display();
  const Proxy& p = r->ssh_agent;
  EXPECT_EQ(p.socket_path, "/s");
  EXPECT_EQ(p.backing_agent, "/b");
  // 4294967295 is the largest u32 and is accepted; one more is refused in the range test below.
  EXPECT_EQ(p.remote_sign_timeout_secs, 4294967295u);
  ASSERT_EQ(p.standalone_keys.size(), 2u);
  EXPECT_EQ(p.standalone_keys[0].string(), "~/.ssh/id_ed25519");
  EXPECT_EQ(p.standalone_keys[1].string(), "$HOME/k");
  ASSERT_TRUE(p.destination);
  EXPECT_EQ(p.destination->label, "prod");
  ASSERT_EQ(p.destinations.size(), 2u);
  EXPECT_EQ(p.destinations[0].host_pubkey, "h1");
  EXPECT_EQ(p.destinations[0].remote_user, "u1");
  EXPECT_EQ(p.destinations[0].label, "l1");
  EXPECT_EQ(p.destinations[1].remote_user, "u2");
  ASSERT_EQ(p.remote_keys.size(), 2u);
  EXPECT_EQ(p.remote_keys[0].label, "phone");
  EXPECT_EQ(p.remote_keys[1].pubkey, "k2");
  EXPECT_FALSE(p.remote_keys[1].label);
}

// key_path names the keys from the document root to the failing value; array elements add no
// index, as the remote_keys label case shows.
struct ErrorCase {
  const char* name;
  const char* doc;
  const char* message;
  std::vector<std::string> key_path;
  const char* marked;  // the text under the error's span
};

// Each case must fail with exactly the given message and key path and keep the document; span
// offsets are byte offsets into doc, so marked must equal the exact source text they cover.
void expect_errors(const std::vector<ErrorCase>& cases) {
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_file(c.doc);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().key_path, c.key_path);
    ASSERT_TRUE(r.error().document);
    std::string marked = "<no span>";
    if (r.error().span) {
      auto s = *r.error().span;
      marked = std::string(c.doc).substr(s.begin, s.end - s.begin);
    }
    EXPECT_EQ(marked, c.marked);
  }
}

TEST(TomlRecord, ValueReadersRefuseOtherKindsAndRanges) {
  const std::string head = "[ssh_agent]\nsocket_path = \"/s\"\n";
  std::vector<std::string> docs;
  auto doc = [&](const std::string& line) { return docs.emplace_back(head + line + "\n").c_str(); };
  // The cases keep c_str pointers into docs, so the vector must not reallocate and move its
  // strings; 16 slots cover the 12 documents built below.
  docs.reserve(16);
  using P = std::vector<std::string>;
  // The key path shared by the four u32 cases.
  const P t = {"ssh_agent", "remote_sign_timeout_secs"};
  // Every message names the value's kind and, for scalars, its text. A date-time is described as a
  // map, and a table header given where a sequence is wanted is marked by the header itself.
  expect_errors({
      {"u32 too large", doc("remote_sign_timeout_secs = 4294967296"),
       "invalid value: integer `4294967296`, expected u32", t, "4294967296"},
      {"u32 negative", doc("remote_sign_timeout_secs = -1"),
       "invalid value: integer `-1`, expected u32", t, "-1"},
      {"u32 as float", doc("remote_sign_timeout_secs = 120.0"),
       "invalid type: floating point `120.0`, expected u32", t, "120.0"},
      {"u32 as string", doc("remote_sign_timeout_secs = \"120\""),
       "invalid type: string \"120\", expected u32", t, "\"120\""},
      {"boolean as string",
       doc("always_require_approval = \"true\""),
       "invalid type: string \"true\", expected a boolean",
       {"ssh_agent", "always_require_approval"},
       "\"true\""},
      {"sequence as string",
       doc("allowed_key_fingerprints = \"SHA256:x\""),
       "invalid type: string \"SHA256:x\", expected a sequence",
       {"ssh_agent", "allowed_key_fingerprints"},
       "\"SHA256:x\""},
      {"string element as integer",
       doc("allowed_key_fingerprints = [\"a\", 2]"),
       "invalid type: integer `2`, expected a string",
       {"ssh_agent", "allowed_key_fingerprints"},
       "2"},
      {"path as boolean",
       doc("standalone_keys = [true]"),
       "invalid type: boolean `true`, expected path string",
       {"ssh_agent", "standalone_keys"},
       "true"},
      {"string as date-time",
       doc("karveld_socket = 1979-05-27T07:32:00Z"),
       "invalid type: map, expected a string",
       {"ssh_agent", "karveld_socket"},
       "1979-05-27T07:32:00Z"},
      {"sequence as inline table",
       doc("destinations = { host_pubkey = \"h\" }"),
       "invalid type: map, expected a sequence",
       {"ssh_agent", "destinations"},
       "{ host_pubkey = \"h\" }"},
      {"sequence as table header",
       doc("[ssh_agent.destinations]"),
       "invalid type: map, expected a sequence",
       {"ssh_agent", "destinations"},
       "[ssh_agent.destinations]"},
      {"record field of the wrong kind in an array",
       doc("remote_keys = [{ pubkey = \"k\", label = 1 }]"),
       "invalid type: integer `1`, expected a string",
       {"ssh_agent", "remote_keys", "label"},
       "1"},
  });
}

// Some outcomes follow from how values are reread. A date is treated as a table with no
// socket_path, so it reports a missing field rather than a wrong type. [[ssh_agent]] is an array,
// so it is read positionally and its first element, a table, fails as socket_path's string. A
// missing key is marked at the header, inline table or array-of-tables header that opened the
// record.
TEST(TomlRecord, RecordFormsAndTheirErrors) {
  expect_errors({
      {"record missing", "other = 1\n", "missing field `ssh_agent`", {}, "<no span>"},
      {"required key missing",
       "[ssh_agent]\nbacking_agent = \"/b\"\n",
       "missing field `socket_path`",
       {"ssh_agent"},
       "[ssh_agent]"},
      {"record as integer",
       "ssh_agent = 5\n",
       "invalid type: integer `5`, expected struct Proxy",
       {"ssh_agent"},
       "5"},
      {"record as date",
       "ssh_agent = 1979-05-27\n",
       "missing field `socket_path`",
       {"ssh_agent"},
       "1979-05-27"},
      {"record as array of tables",
       "[[ssh_agent]]\nsocket_path = \"/s\"\n",
       "invalid type: map, expected a string",
       {"ssh_agent"},
       "[[ssh_agent]]"},
      {"empty positional form",
       "ssh_agent = []\n",
       "invalid length 0, expected struct Proxy with 10 elements",
       {"ssh_agent"},
       "[]"},
      {"positional form too short",
       "ssh_agent = [\"/s\"]\n",
       "invalid length 1, expected struct Proxy with 10 elements",
       {"ssh_agent"},
       "[\"/s\"]"},
      {"positional element of the wrong kind",
       "ssh_agent = [\"/s\", 7]\n",
       "invalid type: integer `7`, expected a string",
       {"ssh_agent"},
       "7"},
      {"required key missing in an inline table",
       "[ssh_agent]\nsocket_path = \"/s\"\ndestination = { remote_user = \"u\" }\n",
       "missing field `host_pubkey`",
       {"ssh_agent", "destination"},
       "{ remote_user = \"u\" }"},
      {"required key missing in a table",
       "[ssh_agent]\nsocket_path = \"/s\"\n[ssh_agent.destination]\nhost_pubkey = "
       "\"h\"\nremote_user = \"u\"\n",
       "missing field `label`",
       {"ssh_agent", "destination"},
       "[ssh_agent.destination]"},
      {"positional record too short",
       "[ssh_agent]\nsocket_path = \"/s\"\ndestinations = [[\"h\", \"u\"]]\n",
       "invalid length 2, expected struct Dest with 3 elements",
       {"ssh_agent", "destinations"},
       "[\"h\", \"u\"]"},
      {"required key missing in an array of tables",
       "[ssh_agent]\nsocket_path = \"/s\"\n[[ssh_agent.remote_keys]]\nlabel = \"l\"\n",
       "missing field `pubkey`",
       {"ssh_agent", "remote_keys"},
       "[[ssh_agent.remote_keys]]"},
      // Dotted-key tables have no span of their own: the key is marked.
      {"dotted-key table without its required key",
       "ssh_agent.backing_agent = \"/b\"\n",
       "missing field `socket_path`",
       {"ssh_agent"},
       "ssh_agent"},
      // The first bad value in document order wins over a missing key.
      {"bad value before a missing key",
       "[ssh_agent]\nremote_sign_timeout_secs = -5\nalways_require_approval = 1\n",
       "invalid value: integer `-5`, expected u32",
       {"ssh_agent", "remote_sign_timeout_secs"},
       "-5"},
  });
}

TEST(TomlRecord, PositionalFormFillsFieldsInOrderAndDropsExtras) {
  // Two elements fill exactly the fields before required_in_sequence; every later field takes its
  // default, so the timeout is 120.
  auto two = read_file("ssh_agent = [\"/s\", \"/b\"]\n");
  ASSERT_TRUE(two) << two.error().display();
  EXPECT_EQ(two->ssh_agent.socket_path, "/s");
  EXPECT_EQ(two->ssh_agent.backing_agent, "/b");
  EXPECT_EQ(two->ssh_agent.remote_sign_timeout_secs, 120u);

  // Elements fill the fields in declaration order: the positional Dest becomes destination, []
  // empties destinations, and [["k"]] holds one positional RemoteKey. The eleventh and twelfth
  // elements are dropped without error.
  auto all = read_file(
      "ssh_agent = [\"/s\", \"/b\", \"/k\", true, [\"f\"], [\"h\", \"u\", \"l\"], [], [\"~/p\"], "
      "[[\"k\"]], 7, \"extra\", { dropped = true }]\n");
  ASSERT_TRUE(all) << all.error().display();
  const Proxy& p = all->ssh_agent;
  EXPECT_EQ(p.karveld_socket, "/k");
  EXPECT_TRUE(p.always_require_approval);
  EXPECT_EQ(p.allowed_key_fingerprints, std::vector<std::string>{"f"});
  ASSERT_TRUE(p.destination);
  EXPECT_EQ(p.destination->label, "l");
  ASSERT_EQ(p.remote_keys.size(), 1u);
  EXPECT_EQ(p.remote_keys[0].pubkey, "k");
  EXPECT_FALSE(p.remote_keys[0].label);
  EXPECT_EQ(p.remote_sign_timeout_secs, 7u);
}

TEST(TomlRecord, DuplicateFieldFromABuiltTable) {
  // The parser refuses repeated keys, so only a hand-built value reaches this rule.
  TomlTable t;
  // Spans are made up by hand; only the table's span matters below.
  t.append("pubkey", TomlSpan{0, 6}, TomlValue::string("a", TomlSpan{9, 12}));
  t.append("pubkey", TomlSpan{13, 19}, TomlValue::string("b", TomlSpan{22, 25}));
  auto r = RemoteKey::from_toml_item(
      TomlValue::table(std::move(t), TomlKind::inline_table, TomlSpan{0, 30}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "duplicate field `pubkey`");
  // The duplicate is reported at the whole table's span, not at either key.
  EXPECT_EQ(r.error().span, (TomlSpan{0, 30}));
}

TEST(TomlRecord, DisplaysTheErrorAtItsLine) {
  auto r = read_file("[ssh_agent]\nsocket_path = \"/s\"\nremote_sign_timeout_secs = -1\n");
  ASSERT_FALSE(r);
  // -1 starts after the 27 characters of "remote_sign_timeout_secs = ", so at column 28, and the
  // two carets cover its two characters.
  EXPECT_EQ(r.error().display(),
            "TOML parse error at line 3, column 28\n"
            "  |\n"
            "3 | remote_sign_timeout_secs = -1\n"
            "  |                            ^^\n"
            "invalid value: integer `-1`, expected u32");
  auto syntax = read_file("[ssh_agent\n");
  ASSERT_FALSE(syntax);
  // "[ssh_agent" is 10 characters, so column 11 is the newline where the closing bracket was
  // expected.
  EXPECT_TRUE(syntax.error().display().starts_with("TOML parse error at line 1, column 11\n"));
}

TEST(TomlRecord, DescribesValuesInTheirDebugForm) {
  struct Case {
    const char* name;
    TomlValue value;
    const char* text;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Floats always show a decimal point and never an exponent, NaN and infinities have fixed names,
  // control and invisible characters become escapes while é is kept, and both date-times and
  // tables read as map. The smallest integer is written as a subtraction because
  // 9223372036854775808 does not fit in a signed 64-bit literal.
  const Case cases[] = {
      {"boolean", TomlValue::boolean(true), "boolean `true`"},
      {"smallest integer", TomlValue::integer(-9223372036854775807 - 1),
       "integer `-9223372036854775808`"},
      {"whole float", TomlValue::floating(120.0), "floating point `120.0`"},
      {"negative zero", TomlValue::floating(-0.0), "floating point `-0.0`"},
      {"fraction", TomlValue::floating(1.5), "floating point `1.5`"},
      {"small float in plain form", TomlValue::floating(1e-7), "floating point `0.0000001`"},
      {"large float in plain form", TomlValue::floating(1.25e20),
       "floating point `125000000000000000000.0`"},
      {"negative infinity", TomlValue::floating(-inf), "floating point `-inf`"},
      {"not a number", TomlValue::floating(std::nan("")), "floating point `NaN`"},
      {"string with escapes", TomlValue::string("a\"b\\c\n\t\r\x1b\x7f\xE2\x80\x8B\xC3\xA9'"),
       "string \"a\\\"b\\\\c\\n\\t\\r\\u{1b}\\u{7f}\\u{200b}\xC3\xA9'\""},
      {"string with nul", TomlValue::string(std::string("\0", 1)), "string \"\\0\""},
      {"date-time", TomlValue::datetime(TomlDatetime{TomlDate{1979, 5, 27}, {}, {}, false}), "map"},
      {"inline table", TomlValue::table(TomlTable(), TomlKind::inline_table), "map"},
      {"array of tables", TomlValue::array({}, TomlKind::array_of_tables), "sequence"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe_toml_value(c.value), c.text);
  }
}

// A variant is a string naming it, or a table with exactly one entry whose key names it and whose
// value is an empty table or an empty array; names match case-sensitively and the result is the
// index into names.
TEST(TomlRecord, VariantsFromStringsAndOneEntryTables) {
  constexpr std::array<std::string_view, 3> names{"sequence", "parallel", "staggered"};
  struct Case {
    const char* name;
    const char* doc;
    std::optional<std::size_t> index;
    const char* message;
    const char* marked;
  };
  const Case cases[] = {
      {"string", "mode = \"parallel\"", 1, "", ""},
      {"inline table with empty table", "mode = { staggered = {} }", 2, "", ""},
      {"inline table with empty array", "mode = { sequence = [] }", 0, "", ""},
      {"table header", "[mode.parallel]", 1, "", ""},
      {"string in the wrong case",
       "mode = \"Parallel\"",
       {},
       "unknown variant `Parallel`, expected one of `sequence`, `parallel`, `staggered`",
       "\"Parallel\""},
      {"key in the wrong case",
       "mode = { Staggered = {} }",
       {},
       "unknown variant `Staggered`, expected one of `sequence`, `parallel`, `staggered`",
       "Staggered"},
      {"integer", "mode = 1", {}, "wanted string or table", "1"},
      {"array", "mode = [\"parallel\"]", {}, "wanted string or table", "[\"parallel\"]"},
      {"empty inline table", "mode = {}", {}, "wanted exactly 1 element, found 0 elements", "{}"},
      {"two entries",
       "mode = { parallel = {}, sequence = {} }",
       {},
       "wanted exactly 1 element, more than 1 element",
       "{ parallel = {}, sequence = {} }"},
      {"entry is an integer",
       "mode = { staggered = 1 }",
       {},
       "expected table, found integer",
       "{ staggered = 1 }"},
      {"entry is a date",
       "mode = { staggered = 1979-05-27 }",
       {},
       "expected table, found datetime",
       "{ staggered = 1979-05-27 }"},
      {"entry is a table with entries",
       "mode = { staggered = { a = 1 } }",
       {},
       "expected empty table",
       "{ staggered = { a = 1 } }"},
      {"entry is an array with elements",
       "mode = { staggered = [1] }",
       {},
       "expected empty array",
       "{ staggered = [1] }"},
      {"entry is an array of tables",
       "[[mode.staggered]]",
       {},
       "expected empty array",
       "<no span>"},
  };
  // The [[mode.staggered]] case holds one empty table, so its array is not empty, and the error
  // carries no span.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = parse_toml(c.doc);
    ASSERT_TRUE(doc);
    // find returns a pointer; each document defines mode, so it is never null here.
    TomlValue mode = std::move(*doc->as_table().find("mode"));
    auto r = toml_variant_from_item(std::move(mode), names);
    if (c.index) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(*r, *c.index);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
    std::string marked = "<no span>";
    if (r.error().span)
      marked = std::string(c.doc).substr(r.error().span->begin,
                                         r.error().span->end - r.error().span->begin);
    EXPECT_EQ(marked, c.marked);
  }
}

// The wording depends on the count: no names, one name, two joined by "or", and from three on "one
// of" with a comma list.
TEST(TomlRecord, UnknownVariantTextListsTheNames) {
  constexpr std::array<std::string_view, 3> three{"a", "b", "c"};
  std::span<const std::string_view> all(three);
  EXPECT_EQ(toml_unknown_variant_message("x", all.first(0)),
            "unknown variant `x`, there are no variants");
  EXPECT_EQ(toml_unknown_variant_message("x", all.first(1)), "unknown variant `x`, expected `a`");
  EXPECT_EQ(toml_unknown_variant_message("x", all.first(2)),
            "unknown variant `x`, expected `a` or `b`");
  EXPECT_EQ(toml_unknown_variant_message("x", all),
            "unknown variant `x`, expected one of `a`, `b`, `c`");
}

// toml_visit_map passes each key and value in document order, so zeta comes before a.b, and a
// quoted key containing a dot stays one key.
TEST(TomlRecord, MapsVisitEntriesInDocumentOrder) {
  auto read_hosts = [](std::string_view text) {
    return read_toml_document(
        text,
        [](TomlValue&& root) -> TomlResult<std::vector<std::pair<std::string, std::uint16_t>>> {
          std::vector<std::pair<std::string, std::uint16_t>> out;
          // Every document below defines hosts, so this pointer is never null.
          TomlValue* hosts = root.as_table().find("hosts");
          KARVEL_TRY(toml_visit_map(std::move(*hosts),
                                    [&](std::string key, TomlValue&& v) -> TomlResult<void> {
                                      std::uint16_t port = 0;
                                      KARVEL_TRY(TomlRecord("HostAddress")
                                                     .required("port", port, port_from_toml_item)
                                                     .read(std::move(v)));
                                      out.emplace_back(std::move(key), port);
                                      return {};
                                    }));
          return out;
        });
  };
  auto ok = read_hosts("[hosts.zeta]\nport = 65535\n[hosts.\"a.b\"]\nport = 0\n");
  ASSERT_TRUE(ok) << ok.error().display();
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[0].first, "zeta");
  EXPECT_EQ((*ok)[1].first, "a.b");
  EXPECT_EQ((*ok)[0].second, 65535);

  struct Case {
    const char* name;
    const char* doc;
    const char* message;
    std::vector<std::string> key_path;
  };
  // Key paths start below the visited map, so hosts never appears, and the first four cases fail
  // before any entry is read. A date-time is read as a one-entry table whose value is its text,
  // which is why its error names the HostAddress record and quotes that text as a string.
  const Case cases[] = {
      {"empty array", "hosts = []", "invalid type: sequence, expected a map", {}},
      {"array of tables", "[[hosts]]", "invalid type: sequence, expected a map", {}},
      {"string", "hosts = \"x\"", "invalid type: string \"x\", expected a map", {}},
      {"date-time read as a one-entry table",
       "hosts = 1979-05-27T07:32:00Z",
       "invalid type: string \"1979-05-27T07:32:00Z\", expected struct HostAddress",
       {}},
      {"port out of range in an inline table",
       "hosts = { db = { port = 65536 } }",
       "invalid value: integer `65536`, expected u16",
       {"db", "port"}},
      {"negative port by dotted key",
       "hosts.db.port = -1",
       "invalid value: integer `-1`, expected u16",
       {"db", "port"}},
      {"port as a string",
       "hosts.db.port = \"22\"",
       "invalid type: string \"22\", expected u16",
       {"db", "port"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_hosts(c.doc);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().key_path, c.key_path);
    EXPECT_TRUE(r.error().span);
  }
}

}  // namespace
}  // namespace karvel::base
