// The operation history file: its path, its compact form, tolerant reading, the last 200
// kept, unfinished operations as interrupted, unusable files moved aside, atomic writes.

#include "manager/history.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/json_write.hpp"
#include "support/standin.hpp"

namespace karvel::manager {
namespace {

// Tests the operation history file kept next to the config file. It covers how history_path
// derives the file's name, and that write_history_file writes exactly the compact form of
// operations_json with mode 0600 and leaves no other file behind. parse_history must accept object
// and positional-array records laid out loosely, but reject bad content. load_history_file must
// keep the newest 200, turn unfinished operations into interrupted ones, and move an unparsable
// file aside. Writes that fail or are killed must leave the previous file whole. operation(n,
// finished) builds an Operation whose id ends in n and whose state, provider, finished time and
// cleanup depend on whether it finished.
std::string read_text(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void write_text(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

Operation operation(int n, bool finished) {
  Operation op;
  // The last UUID group is n as 12 zero-padded hex digits, so each n gives a distinct id. The
  // parse result is dereferenced unchecked, so this format must stay a valid UUID.
  op.id = *base::Uuid::parse(fmt::format("0190c3a1-0000-7000-8000-{:012x}", n));
  op.fingerprint = "SHA256:k";
  op.source = "ssh";
  op.destination = "u@prod";
  op.payload_hash = std::string(64, 'a');
  op.state = finished ? "signature-returned" : "waiting";
  op.provider = finished ? "phone" : "";
  op.started = "2025-03-01T10:20:30.123+00:00";
  // Only finished operations get a finished time. An unfinished one is written with finished as
  // null.
  if (finished) op.finished = "2025-03-01T10:20:31+00:00";
  op.cleanup = finished ? "Other owned attempts closed" : "";
  return op;
}

TEST(History, PathReplacesTheExtension) {
  struct Case {
    const char* name;
    const char* config;
    const char* history;
  };
  // Only the last extension is replaced, and a name without one gets the suffix appended. A name
  // made of a leading dot and a word counts as having no extension.
  const Case cases[] = {
      {"extension replaced", "/etc/k/agent.toml", "/etc/k/agent.history.json"},
      {"last extension only", "my.agent.toml", "my.agent.history.json"},
      {"no extension", "/etc/k/agent", "/etc/k/agent.history.json"},
      {"dot file", "/etc/k/.agent", "/etc/k/.agent.history.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(history_path(c.config), c.history);
  }
}

TEST(History, WrittenCompactAndPrivateThenReadBack) {
  karvel::testing::TempDir dir;
  const auto config = dir.path() / "agent.toml";
  std::vector<Operation> ops = {operation(1, true), operation(2, false)};
  // This source checks JSON escaping: the tab and the quotes are escaped, and é is written
  // unescaped.
  ops[0].source = "tab\there \"q\" é";
  ASSERT_TRUE(write_history_file(config, ops));
  const auto path = dir.path() / "agent.history.json";
  const std::string text = read_text(path);
  EXPECT_TRUE(text.starts_with(R"([{"id":"0190c3a1-0000-7000-8000-000000000001","fingerprint")"))
      << text;
  EXPECT_TRUE(text.ends_with(R"("cleanup":""}])")) << text;
  EXPECT_NE(text.find(R"("source":"tab\there \"q\" é")"), std::string::npos);
  EXPECT_NE(text.find(R"("finished":null)"), std::string::npos);
  // The file says exactly what the status reply's JSON says.
  EXPECT_EQ(text, base::write_json_compact(operations_json(ops)));
  EXPECT_EQ(operations_json_text({}), "[]");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Exactly one entry remains in the directory, so the write leaves no temporary file behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);  // no temp

  auto loaded = load_history_file(config);
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded[0], ops[0]);
  // The finished operation reads back equal. The unfinished one is reloaded as interrupted, with a
  // cleanup note and no finished time.
  EXPECT_EQ(loaded[1].state, "interrupted");
  EXPECT_EQ(loaded[1].cleanup, "previous process stopped");
  EXPECT_FALSE(loaded[1].finished);
}

TEST(History, ReadingIsTolerantOfLayoutButNotOfContent) {
  // Record 1 is an object with its keys out of order, an unknown "extra" key and an uppercase id
  // without hyphens. Record 2 is the positional array form with 11 fields and a null finished
  // time. Record 3 is an object that leaves out finished entirely.
  const std::string good =
      R"([ {"cleanup":"c","extra":[1,{"x":2}],"id":"0190C3A1000070008000000000000001",)"
      R"("fingerprint":"f","source":"s","destination":"d","capability":"c","payload_hash":"h",)"
      R"("state":"rejected","provider":"p","started":"t","finished":"t2"},)"
      "\n"
      R"(["0190c3a1-0000-7000-8000-000000000002","f","s","d","c","h","waiting","","t",null,""],)"
      R"({"id":"0190c3a1-0000-7000-8000-000000000003","fingerprint":"f","source":"s",)"
      R"("destination":"d","capability":"c","payload_hash":"h","state":"committed","provider":"",)"
      R"("started":"t","cleanup":""}])";
  auto ops = parse_history(good);
  ASSERT_TRUE(ops);
  ASSERT_EQ(ops->size(), 3u);
  EXPECT_EQ((*ops)[0].id.to_string(), "0190c3a1-0000-7000-8000-000000000001");
  EXPECT_EQ((*ops)[0].finished, "t2");
  EXPECT_EQ((*ops)[1].state, "waiting");
  EXPECT_FALSE((*ops)[2].finished);

  // The id in each standard form; braces and the URN prefix go with the hyphenated form.
  struct Id {
    const char* text;
    bool loads;
  };
  // Braces and the urn:uuid: prefix are accepted only around the hyphenated form. An unbalanced
  // brace is refused.
  const Id ids[] = {
      {"{0190C3A1-0000-7000-8000-000000000001}", true},
      {"urn:uuid:0190c3a1-0000-7000-8000-000000000001", true},
      {"{0190c3a1000070008000000000000001}", false},
      {"urn:uuid:0190c3a1000070008000000000000001", false},
      {"0190c3a1-0000-7000-8000-000000000001}", false},
  };
  for (const Id& id : ids) {
    SCOPED_TRACE(id.text);
    const std::string text =
        fmt::format(R"([["{}","f","s","d","c","h","w","","t",null,""]])", id.text);
    auto read = parse_history(text);
    ASSERT_EQ(read.has_value(), id.loads);
    if (read) {
      EXPECT_EQ(read->front().id.to_string(), "0190c3a1-0000-7000-8000-000000000001");
    }
  }

  struct Bad {
    const char* name;
    const char* text;
  };
  // A missing provider key is refused, although a missing finished key is accepted above. Trailing
  // text after the array is refused, and so is empty input.
  const Bad bad[] = {
      {"an object, not an array", R"({"id":"0190c3a1-0000-7000-8000-000000000001"})"},
      {"provider missing",
       R"([{"id":"0190c3a1-0000-7000-8000-000000000001","fingerprint":"f","source":"s",)"
       R"("destination":"d","capability":"c","payload_hash":"h","state":"s","started":"t",)"
       R"("cleanup":""}])"},
      {"id not a UUID",
       R"([{"id":"not-a-uuid","fingerprint":"f","source":"s","destination":"d","capability":"c",)"
       R"("payload_hash":"h","state":"s","provider":"","started":"t","cleanup":""}])"},
      {"started not a string in the array form",
       R"([["0190c3a1-0000-7000-8000-000000000002","f","s","d","c","h","w","",1,null,""]])"},
      {"trailing text", R"([] x)"},
      {"empty", ""},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    EXPECT_FALSE(parse_history(b.text));
  }
  // An empty array is a valid, empty history.
  EXPECT_TRUE(parse_history("[]"));
}

TEST(History, KeepsTheLast200) {
  karvel::testing::TempDir dir;
  const auto config = dir.path() / "agent.toml";
  std::vector<Operation> ops;
  for (int i = 0; i < 250; ++i) ops.push_back(operation(i, true));
  ASSERT_TRUE(write_history_file(config, ops));
  auto loaded = load_history_file(config);
  ASSERT_EQ(loaded.size(), 200u);
  // Of 250 operations written, loading returns the newest 200, from ops[50] to ops[249]. The
  // oldest 50 are dropped.
  EXPECT_EQ(loaded.front(), ops[50]);
  EXPECT_EQ(loaded.back(), ops[249]);
}

TEST(History, UnusableFileIsMovedAsideNotDestroyed) {
  karvel::testing::TempDir dir;
  const auto config = dir.path() / "agent.toml";
  EXPECT_TRUE(load_history_file(config).empty());  // missing: nothing to move
  // A missing file yields an empty history and creates nothing in the directory.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 0);

  const auto path = dir.path() / "agent.history.json";
  // This record lacks most required fields, so the file cannot be used. It is renamed with an
  // "unreadable-" suffix, and its bytes are kept unchanged.
  write_text(path, R"([{"id":"0190c3a1-0000-7000-8000-000000000001"}])");
  EXPECT_TRUE(load_history_file(config).empty());
  EXPECT_FALSE(std::filesystem::exists(path));
  std::vector<std::filesystem::path> aside;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_TRUE(aside[0].filename().string().starts_with("agent.history.json.unreadable-"));
  EXPECT_EQ(read_text(aside[0]), R"([{"id":"0190c3a1-0000-7000-8000-000000000001"}])");
}

TEST(History, FailedWriteKeepsTheOldFile) {
  karvel::testing::TempDir dir;
  const auto config = dir.path() / "agent.toml";
  ASSERT_TRUE(write_history_file(config, {operation(1, true)}));
  const std::string before = read_text(dir.path() / "agent.history.json");
  // A history path that is a directory cannot be replaced by a file, even by root.
  EXPECT_FALSE(write_history_file(dir.path() / "missing" / "agent.toml", {}));
  std::filesystem::create_directory(dir.path() / "dir.history.json");
  // A directory already sits at dir.history.json, so replacing it with a file fails.
  EXPECT_FALSE(write_history_file(dir.path() / "dir.toml", {operation(2, true)}));
  // Skipped as root, because root's writes are not stopped by the directory's mode. Mode 0500
  // makes the directory read-only, so the write must fail there. The mode is restored afterwards
  // so TempDir can clean up.
  if (::geteuid() != 0) {
    ::chmod(dir.path().c_str(), 0500);
    EXPECT_FALSE(write_history_file(config, {operation(2, true)}));
    ::chmod(dir.path().c_str(), 0700);
  }
  // None of the failed writes touched the file written first.
  EXPECT_EQ(read_text(dir.path() / "agent.history.json"), before);
}

TEST(History, KilledWriterNeverLeavesATornFile) {
  karvel::testing::TempDir dir;
  const auto config = dir.path() / "agent.toml";
  std::vector<Operation> small = {operation(1, true)};
  std::vector<Operation> large;
  // Half of these operations are unfinished, and large writes far more text than small. A partly
  // written file would therefore be easy to catch.
  for (int i = 0; i < 200; ++i) large.push_back(operation(i, i % 2 == 0));
  ASSERT_TRUE(write_history_file(config, small));
  // Each round kills the writer after a longer delay, so it dies at a different point in its loop.
  for (int round = 0; round < 5; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child writes small and large in turn until it is killed, and never returns to the test
      // runner.
      for (int i = 0;; ++i) (void)write_history_file(config, i % 2 ? small : large);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + 15 * round));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    auto ops = parse_history(read_text(history_path(config)));
    ASSERT_TRUE(ops) << "round " << round;
    // Whenever the child died, the file parses to exactly one of the two lists, never to a mix or
    // a truncated text.
    EXPECT_TRUE(*ops == small || *ops == large);
  }
}

}  // namespace
}  // namespace karvel::manager
