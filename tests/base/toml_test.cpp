// The TOML document parser: a corpus of valid documents checked value by value against
// toml++, a corpus of invalid documents with their exact error texts and positions, and
// the spans, order, kinds and limits that the corpus does not show.

#include "base/toml.hpp"

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace karvel::base {
namespace {

namespace fs = std::filesystem;

// KARVEL_SOURCE_DIR comes from the build as the source root; the corpus is split into valid and
// invalid subdirectories.
fs::path corpus_dir(const char* which) {
  return fs::path(KARVEL_SOURCE_DIR) / "tests/base/toml-corpus" / which;
}

// Binary mode keeps every byte, CR LF included, so positions and the invalid UTF-8 cases stay
// byte-exact.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Sorted because directory_iterator gives no fixed order, so failures come in the same order on
// every run.
std::vector<fs::path> corpus_files(const char* which) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(corpus_dir(which)))
    if (e.path().extension() == ".toml") out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

// A value with no span, such as the root or a dotted-key table, gives the marker text instead.
std::string text_of(std::string_view doc, const std::optional<TomlSpan>& span) {
  if (!span) return "<no span>";
  return std::string(doc.substr(span->begin, span->end - span->begin));
}

// ---- differential check against toml++ -----------------------------------------------------

void compare(const TomlValue& ours, const toml::node& ref, const std::string& where);

// Dispatches on the reference node's type: a date-time needs date, time and offset presence to
// agree, with offsets compared in minutes; a local date must have no time and a local time no
// date.
void compare_datetime(const TomlDatetime& dt, const toml::node& ref, const std::string& where) {
  auto same_date = [&](const toml::date& d) {
    return dt.date && d.year == dt.date->year && d.month == dt.date->month && d.day == dt.date->day;
  };
  auto same_time = [&](const toml::time& t) {
    return dt.time && t.hour == dt.time->hour && t.minute == dt.time->minute &&
           t.second == dt.time->second && t.nanosecond == dt.time->nanosecond;
  };
  if (auto v = ref.as_date_time()) {
    const toml::date_time& r = v->get();
    bool offset_ok = r.offset.has_value() == dt.offset_minutes.has_value() &&
                     (!r.offset || r.offset->minutes == *dt.offset_minutes);
    EXPECT_TRUE(same_date(r.date) && same_time(r.time) && offset_ok) << where;
  } else if (auto d = ref.as_date()) {
    EXPECT_TRUE(same_date(d->get()) && !dt.time) << where;
  } else if (auto t = ref.as_time()) {
    EXPECT_TRUE(same_time(t->get()) && !dt.date) << where;
  } else {
    ADD_FAILURE() << where << ": reference is no date-time";
  }
}

// Recurses through both trees by array index and table key, and where grows into the failing path.
// An ASSERT in a void helper returns only from that call, so a mismatch stops its subtree while
// sibling values are still compared.
void compare(const TomlValue& ours, const toml::node& ref, const std::string& where) {
  switch (ours.kind()) {
    case TomlKind::string:
      ASSERT_TRUE(ref.is_string()) << where;
      EXPECT_EQ(ours.as_string(), ref.as_string()->get()) << where;
      break;
    case TomlKind::integer:
      ASSERT_TRUE(ref.is_integer()) << where;
      EXPECT_EQ(ours.as_integer(), ref.as_integer()->get()) << where;
      break;
    case TomlKind::floating: {
      ASSERT_TRUE(ref.is_floating_point()) << where;
      double a = ours.as_float(), b = ref.as_floating_point()->get();
      // NaN never equals itself, so it is enough that both are NaN; signbit separates -0.0 from
      // 0.0, which compare equal.
      if (std::isnan(a) || std::isnan(b)) {
        EXPECT_TRUE(std::isnan(a) && std::isnan(b)) << where;
      } else {
        EXPECT_EQ(a, b) << where;
        EXPECT_EQ(std::signbit(a), std::signbit(b)) << where;
      }
      break;
    }
    case TomlKind::boolean:
      ASSERT_TRUE(ref.is_boolean()) << where;
      EXPECT_EQ(ours.as_bool(), ref.as_boolean()->get()) << where;
      break;
    case TomlKind::datetime:
      compare_datetime(ours.as_datetime(), ref, where);
      break;
    case TomlKind::array:
    case TomlKind::array_of_tables: {
      ASSERT_TRUE(ref.is_array()) << where;
      const toml::array& arr = *ref.as_array();
      // Our kinds record how a value was written; the reference only knows whether an array holds
      // tables or a table is inline, so only our more specific kind is checked against it.
      if (ours.kind() == TomlKind::array_of_tables) {
        EXPECT_TRUE(arr.is_array_of_tables()) << where;
      }
      ASSERT_EQ(ours.as_array().size(), arr.size()) << where;
      for (std::size_t i = 0; i < arr.size(); ++i)
        compare(ours.as_array()[i], *arr.get(i), where + "[" + std::to_string(i) + "]");
      break;
    }
    case TomlKind::table:
    case TomlKind::inline_table: {
      ASSERT_TRUE(ref.is_table()) << where;
      const toml::table& t = *ref.as_table();
      if (ours.kind() == TomlKind::inline_table) {
        EXPECT_TRUE(t.is_inline()) << where;
      }
      // Equal sizes plus every one of our keys found in the reference means the two key sets are
      // the same.
      ASSERT_EQ(ours.as_table().size(), t.size()) << where;
      for (const TomlEntry& e : ours.as_table().entries()) {
        const toml::node* r = t.get(e.key);
        ASSERT_NE(r, nullptr) << where << "." << e.key;
        compare(e.value, *r, where + "." + e.key);
      }
      break;
    }
  }
}

TEST(TomlCorpus, ValidDocumentsMatchTheReferenceParser) {
  auto files = corpus_files("valid");
  // A minimum file count keeps a missing or emptied corpus from passing with no cases.
  ASSERT_GE(files.size(), 10u);
  for (const fs::path& file : files) {
    std::string doc = read_file(file);
    auto ours = parse_toml(doc);
    ASSERT_TRUE(ours) << file.filename() << ":\n" << ours.error().display();
    toml::table ref;
    // toml::parse reports failure by throwing parse_error, so a refusal fails with the reference's
    // description.
    try {
      ref = toml::parse(doc);
    } catch (const toml::parse_error& e) {
      FAIL() << file.filename() << ": reference parser refused it: " << e.description();
    }
    compare(*ours, ref, file.filename().string());
  }
}

TEST(TomlCorpus, InvalidDocumentsFailWithTheirTextAndPosition) {
  auto files = corpus_files("invalid");
  ASSERT_GE(files.size(), 50u);
  for (const fs::path& file : files) {
    std::string doc = read_file(file);
    // First line: "# expect: LINE:COLUMN message".
    std::string first = doc.substr(0, doc.find('\n'));
    ASSERT_TRUE(first.starts_with("# expect: ")) << file.filename();
    std::string rest = first.substr(10);
    std::size_t colon = rest.find(':'), blank = rest.find(' ');
    std::size_t line = std::stoul(rest.substr(0, colon));
    std::size_t column = std::stoul(rest.substr(colon + 1, blank - colon - 1));
    std::string message = rest.substr(blank + 1);

    auto r = parse_toml(doc);
    ASSERT_FALSE(r) << file.filename();
    EXPECT_EQ(r.error().message, message) << file.filename();
    ASSERT_TRUE(r.error().span) << file.filename();
    // Only the span's start is checked, converted by toml_position to a line and column counted
    // from 1.
    TomlPosition pos = toml_position(doc, r.error().span->begin);
    EXPECT_EQ(pos.line, line) << file.filename() << ": " << message;
    EXPECT_EQ(pos.column, column) << file.filename() << ": " << message;
    ASSERT_TRUE(r.error().document);

    // The corpus is only worth something if the documents are invalid TOML.
    bool reference_accepts = true;
    try {
      (void)toml::parse(doc);
    } catch (const toml::parse_error&) {
      reference_accepts = false;
    }
    EXPECT_FALSE(reference_accepts) << file.filename() << " is accepted by the reference parser";
  }
}

// ---- what the corpus does not show ---------------------------------------------------------

TEST(TomlParser, KeepsDocumentOrderSpansAndKinds) {
  // The root keeps the order in which keys first appear, not sorted order, so zeta precedes alpha.
  const std::string doc =
      "zeta = 1\n"
      "alpha = \"x\"  # comment\n"
      "[t]\n"
      "b.c = [1, 2]\n"
      "i = { k = 'v' }\n"
      "[[aot]]\n"
      "[[aot]]\n";
  auto r = parse_toml(doc);
  ASSERT_TRUE(r) << r.error().display();
  const TomlTable& root = r->as_table();
  ASSERT_EQ(root.size(), 4u);
  EXPECT_EQ(root.entries()[0].key, "zeta");
  EXPECT_EQ(root.entries()[1].key, "alpha");
  EXPECT_EQ(root.entries()[2].key, "t");
  EXPECT_EQ(root.entries()[3].key, "aot");
  // The root has no span and is recorded with root origin.
  EXPECT_FALSE(r->span());
  EXPECT_EQ(root.origin(), TomlTableOrigin::root);

  EXPECT_EQ(text_of(doc, root.entries()[1].key_span), "alpha");
  EXPECT_EQ(text_of(doc, root.entries()[1].value.span()), "\"x\"");

  const TomlValue& t = root.entries()[2].value;
  EXPECT_EQ(t.kind(), TomlKind::table);
  EXPECT_EQ(t.as_table().origin(), TomlTableOrigin::header);
  EXPECT_EQ(text_of(doc, t.span()), "[t]");

  const TomlEntry& b = t.as_table().entries()[0];
  EXPECT_EQ(b.value.kind(), TomlKind::table);
  // b.c makes b a table of dotted origin that has no span of its own; only its key is marked.
  EXPECT_EQ(b.value.as_table().origin(), TomlTableOrigin::dotted);
  EXPECT_FALSE(b.value.span());
  EXPECT_EQ(text_of(doc, b.key_span), "b");
  const TomlEntry& c = b.value.as_table().entries()[0];
  EXPECT_EQ(text_of(doc, c.key_span), "c");
  EXPECT_EQ(c.value.kind(), TomlKind::array);
  EXPECT_EQ(text_of(doc, c.value.span()), "[1, 2]");
  EXPECT_EQ(text_of(doc, c.value.as_array()[1].span()), "2");

  const TomlValue& i = t.as_table().entries()[1].value;
  EXPECT_EQ(i.kind(), TomlKind::inline_table);
  EXPECT_EQ(text_of(doc, i.span()), "{ k = 'v' }");
  EXPECT_EQ(text_of(doc, i.as_table().entries()[0].value.span()), "'v'");

  const TomlValue& aot = root.entries()[3].value;
  EXPECT_EQ(aot.kind(), TomlKind::array_of_tables);
  ASSERT_EQ(aot.as_array().size(), 2u);
  EXPECT_EQ(text_of(doc, aot.as_array()[1].span()), "[[aot]]");
  // rfind locates the second header, showing that each array-of-tables element is marked by the
  // header that opened it.
  EXPECT_EQ(aot.as_array()[1].span()->begin, doc.rfind("[[aot]]"));
}

TEST(TomlParser, ImpliedTablesTakeTheirHeaderLater) {
  const std::string doc = "[a.b]\nx = 1\n[a]\ny = 2\n";
  auto r = parse_toml(doc);
  ASSERT_TRUE(r) << r.error().display();
  // [a.b] creates a before any header names it; the later [a] gives it header origin and its span,
  // while entries keep the order in which they were created.
  const TomlValue* a = r->find("a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->as_table().origin(), TomlTableOrigin::header);
  EXPECT_EQ(text_of(doc, a->span()), "[a]");
  ASSERT_EQ(a->as_table().size(), 2u);  // b first: document order of creation
  EXPECT_EQ(a->as_table().entries()[0].key, "b");
  ASSERT_NE(r->find_path({"a", "b", "x"}), nullptr);
  EXPECT_EQ(r->find_path({"a", "b", "x"})->as_integer(), 1);
  // find_path returns null once a step lands on a non-table or a key is missing.
  EXPECT_EQ(r->find_path({"a", "b", "x", "deeper"}), nullptr);
  EXPECT_EQ(r->find_path({"a", "nope"}), nullptr);
}

TEST(TomlParser, RendersErrorsWithTheirSourceLine) {
  // Columns count characters, not bytes; carets cover the span on its line.
  const std::string doc = "# ünïcode\r\nname = \"é\"\r\nname = 2\r\n";
  auto r = parse_toml(doc);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "TOML parse error at line 3, column 1\n"
            "  |\n"
            "3 | name = 2\n"
            "  | ^^^^\n"
            "duplicate key `name` in document root");

  // x comes after 8 characters but 9 bytes, since ä takes two, so it is column 9.
  const std::string multibyte = "k = \"ä\" x";
  auto m = parse_toml(multibyte);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().display(),
            "TOML parse error at line 1, column 9\n"
            "  |\n"
            "1 | k = \"ä\" x\n"
            "  |         ^\n"
            "expected newline or comment");

  // An error at the very end of the text points past the last character.
  auto end = parse_toml("a = [1,\n");
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().display(),
            "TOML parse error at line 2, column 1\n"
            "  |\n"
            "2 | \n"
            "  | ^\n"
            "expected a value");

  // The line number 12 takes two digits, so the gutter is one blank wider on every row; column 2
  // is just past the x.
  std::string many(11, '\n');
  auto wide = parse_toml(many + "x");
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().display(),
            "TOML parse error at line 12, column 2\n"
            "   |\n"
            "12 | x\n"
            "   |  ^\n"
            "expected `=`");
}

TEST(TomlParser, ErrorWithoutDocumentOrSpanShowsMessageAndKeyPath) {
  // With no document, display gives the message, followed by the key path joined with dots when
  // there is one; the span alone adds no source line.
  TomlError plain("missing field `agent`");
  EXPECT_EQ(plain.display(), "missing field `agent`");
  TomlError nested("invalid type: integer `1`, expected a string", TomlSpan{0, 1});
  nested.key_path = {"ssh_agent", "remote_keys", "label"};
  EXPECT_EQ(nested.display(),
            "invalid type: integer `1`, expected a string in `ssh_agent.remote_keys.label`");
}

TEST(TomlParser, RefusesInvalidUtf8WithItsPosition) {
  auto r = parse_toml("a = \"ok\"\nb = \"\xC3\x28\"\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "invalid utf-8 sequence of 1 bytes from index 14");
  TomlPosition pos = toml_position(*r.error().document, r.error().span->begin);
  EXPECT_EQ(pos.line, 2u);
  EXPECT_EQ(pos.column, 6u);

  // The text ends partway through a three-byte sequence that starts at index 5.
  auto cut = parse_toml("a = \"\xE2\x82");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message, "incomplete utf-8 byte sequence from index 5");
}

TEST(TomlParser, BoundsNestingInsteadOfRecursingWithoutEnd) {
  struct Case {
    const char* name;
    std::string doc;
    bool ok;
  };
  auto repeat = [](std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  // 100 nested arrays still parse, while the very deep inputs fail with a fixed message instead of
  // recursing without limit.
  const Case cases[] = {
      {"100 nested arrays", "a = " + repeat("[", 100) + repeat("]", 100), true},
      {"100000 open arrays", "a = " + repeat("[", 100000), false},
      {"100000 open inline tables", "a = " + repeat("{b = ", 100000), false},
      {"arrays and inline tables alternating", "a = " + repeat("[{b = ", 30000), false},
      {"100000-part dotted key", repeat("a.", 100000) + "a = 1", false},
      {"100000-part table header", "[" + repeat("a.", 100000) + "a]", false},
      {"100000-part array of tables header", "[[" + repeat("a.", 100000) + "a]]", false},
      {"key path and arrays together",
       repeat("a.", 120) + "a = " + repeat("[", 20) + repeat("]", 20), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_toml(c.doc);
    EXPECT_EQ(static_cast<bool>(r), c.ok);
    if (!r) {
      EXPECT_EQ(r.error().message, "nesting too deep");
    }
  }
}

TEST(TomlParser, DatetimeText) {
  struct Case {
    const char* name;
    const char* value;
    const char* text;
  };
  // A time drops trailing fraction zeros, and an offset is kept as written, +00:00 included, while
  // z becomes Z.
  const Case cases[] = {
      {"UTC", "1979-05-27T07:32:00Z", "1979-05-27T07:32:00Z"},
      {"blank and lower-case z", "1979-05-27 07:32:00z", "1979-05-27T07:32:00Z"},
      {"fraction and negative offset", "1979-05-27T00:32:00.999999-07:00",
       "1979-05-27T00:32:00.999999-07:00"},
      {"zero offset kept", "1979-05-27T00:32:00+00:00", "1979-05-27T00:32:00+00:00"},
      {"fraction cut to nanoseconds", "1979-05-27t00:32:00.1234567891",
       "1979-05-27T00:32:00.123456789"},
      {"local date", "1979-05-27", "1979-05-27"},
      {"trailing fraction zero dropped", "07:32:00.50", "07:32:00.5"},
      {"zero fraction dropped", "07:32:00.000", "07:32:00"},
      {"leap second", "23:59:60", "23:59:60"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_toml(std::string("v = ") + c.value);
    ASSERT_TRUE(r) << r.error().display();
    const TomlValue* v = r->find("v");
    ASSERT_TRUE(v && v->is_datetime());
    EXPECT_EQ(v->as_datetime().to_string(), c.text);
  }
  auto r = parse_toml("v = 1979-05-27T00:32:00.5-07:30");
  ASSERT_TRUE(r);
  const TomlDatetime& dt = r->find("v")->as_datetime();
  // -07:30 is stored as -450 minutes and .5 as 500000000 nanoseconds.
  EXPECT_EQ(dt.offset_minutes, -450);
  EXPECT_EQ(dt.time->nanosecond, 500000000u);
}

TEST(TomlParser, AcceptsDottedKeysThroughImpliedTables) {
  // a.b only exists as the parent of [a.b.c]; a dotted key may define it, and then a
  // header for it is a redefinition.
  auto ok = parse_toml("[a.b.c]\nz = 9\n[a]\nb.d = 1\n");
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(ok->find_path({"a", "b", "d"})->as_integer(), 1);

  // Here [a] defines b by a dotted key, so the later [a.b] header is reported as a duplicate key
  // in table a.
  auto bad = parse_toml("[a.b.c]\n[a]\nb.d = 1\n[a.b]\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "duplicate key `b` in table `a`");
}

}  // namespace
}  // namespace karvel::base
