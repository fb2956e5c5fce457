// FIDO2 enrollment against a fake authenticator that can fail at every step, the credential
// store's JSON both ways, and saving that never loses the old store.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "apps/karvel-cli/commands.hpp"
#include "apps/karvel-cli/fido2_device.hpp"

namespace karvel::cli::fido2 {
namespace {

// The steps at which the fake can fail.
enum class Step {
  // With none, every call succeeds. Each other value makes exactly one kind of call fail.
  none,
  info_new,
  manifest,
  // The manifest call succeeds but reports zero devices.
  no_devices,
  random,
  dev_new,
  dev_open,
  cred_new,
  set_type,
  set_hash,
  set_rp,
  set_user,
  set_rk,
  set_uv,
  make_cred,
  // make_cred succeeds, but the credential id comes back empty.
  empty_id,
};

// Counts every handle it gives out, so a test can see that each was given back.
class FakeFido2 final : public Fido2Api {
 public:
  // devices is the count the manifest reports, capped by the caller's limit. Paths come from
  // m_paths, which holds nine.
  explicit FakeFido2(Step fail = Step::none, std::size_t devices = 1)
      : m_fail(fail), m_devices(devices) {}

  // Tests expect live and open_devices back at 0 after enroll, on success and failure alike. That
  // shows every handle was freed and every opened device closed.
  int live = 0;          // info lists, devices and credentials not yet freed
  int open_devices = 0;  // opened and not closed
  // These record the arguments, so tests can check what enroll passed to the library.
  std::string opened_path;
  std::string rp_id, rp_name, user_name;
  std::vector<std::uint8_t> user_id;
  std::size_t hash_size = 0;
  int alg = 0;

  // take returns null when this is the failing step, which acts as an allocation failure.
  void* dev_info_new(std::size_t) override { return take(Step::info_new); }
  int dev_info_manifest(void*, std::size_t n, std::size_t* found) override {
    if (m_fail == Step::manifest) return -6;  // FIDO_ERR_INTERNAL
    *found = m_fail == Step::no_devices ? 0 : std::min(n, m_devices);
    return 0;
  }
  // Each manifest entry is the address of a path string, and dev_info_path casts it back.
  const void* dev_info_ptr(const void*, std::size_t i) override { return &m_paths.at(i); }
  const char* dev_info_path(const void* entry) override {
    return static_cast<const std::string*>(entry)->c_str();
  }
  void dev_info_free(void** list, std::size_t) override { give(list); }
  void* dev_new() override { return take(Step::dev_new); }
  int dev_open(void*, const char* path) override {
    // A failed open is not counted, so no close is expected for it.
    if (m_fail == Step::dev_open) return -7;
    opened_path = path;
    ++open_devices;
    return 0;
  }
  int dev_close(void*) override {
    // Closing always succeeds and does not check for a prior open. A close without an open would
    // drive the count negative and fail the tests.
    --open_devices;
    return 0;
  }
  void dev_free(void** dev) override { give(dev); }
  void* cred_new() override { return take(Step::cred_new); }
  // alg records the algorithm enroll asks for; the first test expects -7, the COSE identifier for
  // ES256.
  int cred_set_type(void*, int a) override {
    alg = a;
    return code(Step::set_type);
  }
  // Only the hash length is recorded; the success test expects 32 bytes.
  int cred_set_clientdata_hash(void*, std::span<const std::uint8_t> hash) override {
    hash_size = hash.size();
    return code(Step::set_hash);
  }
  int cred_set_rp(void*, const char* id, const char* name) override {
    rp_id = id;
    rp_name = name;
    return code(Step::set_rp);
  }
  int cred_set_user(void*, std::span<const std::uint8_t> id, const char* name,
                    const char*) override {
    user_id.assign(id.begin(), id.end());
    user_name = name;
    return code(Step::set_user);
  }
  // code() returns -1 for the failing step. strerr has no name for -1, so enroll's text falls back
  // to the number, as in "error -1".
  int cred_set_rk_false(void*) override { return code(Step::set_rk); }
  int cred_set_uv_omit(void*) override { return code(Step::set_uv); }
  // 0x36 is the one code this fake's strerr names FIDO_ERR_PIN_REQUIRED.
  int dev_make_cred(void*, void*) override { return m_fail == Step::make_cred ? 0x36 : 0; }
  std::span<const std::uint8_t> cred_id(const void*) override {
    if (m_fail == Step::empty_id) return {};
    return m_id;
  }
  std::span<const std::uint8_t> cred_pubkey(const void*) override { return m_pubkey; }
  void cred_free(void** cred) override { give(cred); }
  // Returning null for unknown codes exercises the caller's fallback when the library gives no
  // name.
  const char* strerr(int code) override {
    if (code == 0x36) return "FIDO_ERR_PIN_REQUIRED";
    if (code == -6) return "FIDO_ERR_INTERNAL";
    return nullptr;
  }
  // Filling with 0x5a keeps the output fixed. A failure here shows up as an "rng:" error.
  [[nodiscard]] std::expected<void, std::string> random(std::span<std::uint8_t> out) override {
    if (m_fail == Step::random) return std::unexpected(std::string("getrandom broke"));
    std::fill(out.begin(), out.end(), 0x5a);
    return {};
  }

 private:
  // Each handle is a separate heap int. live goes up for each handle given out and down for each
  // one given back.
  void* take(Step step) {
    if (m_fail == step) return nullptr;
    ++live;
    return new int(0);
  }
  // A null handle is ignored, and the caller's pointer is set to null. Freeing twice through the
  // same pointer, or freeing a handle never allocated, therefore leaves live unchanged.
  void give(void** handle) {
    if (!*handle) return;
    delete static_cast<int*>(*handle);
    *handle = nullptr;
    --live;
  }
  int code(Step step) { return m_fail == step ? -1 : 0; }

  Step m_fail;
  std::size_t m_devices;
  // There are nine paths, so the 9-device test can show list_device_paths keeping only the first
  // 8.
  std::vector<std::string> m_paths{"/dev/hidraw3", "/dev/hidraw4",  "/dev/hidraw5",
                                   "/dev/hidraw6", "/dev/hidraw7",  "/dev/hidraw8",
                                   "/dev/hidraw9", "/dev/hidraw10", "/dev/hidraw11"};
  // The id bytes ca fe 01 appear in the enrolled credential as the hex text cafe01.
  std::vector<std::uint8_t> m_id{0xca, 0xfe, 0x01};
  std::vector<std::uint8_t> m_pubkey = std::vector<std::uint8_t>(64, 0xab);
};

// With nine devices the path list stops at 8, and enroll opens the first path. The public key
// comes back as the hex of 0x04 plus the 64 raw bytes, which is 2 + 128 = 130 characters. The user
// id sent to the authenticator is the bytes of the user name.
TEST(Fido2Enroll, MakesOneCredentialOnTheFirstDevice) {
  FakeFido2 fake(Step::none, 9);
  auto paths = list_device_paths(fake);
  ASSERT_TRUE(paths);
  EXPECT_EQ(paths->size(), 8u);
  auto got = enroll(fake, "karvel-local", "alice");
  ASSERT_TRUE(got) << got.error().shown();
  EXPECT_EQ(got->id, "cafe01");
  std::string pubkey = "04";
  for (int i = 0; i < 64; ++i) pubkey += "ab";
  EXPECT_EQ(got->pubkey, pubkey);
  EXPECT_EQ(got->pubkey.size(), 130u);
  EXPECT_EQ(got->alg, "ES256");
  EXPECT_EQ(fake.opened_path, "/dev/hidraw3");
  EXPECT_EQ(fake.alg, -7);
  EXPECT_EQ(fake.hash_size, 32u);
  EXPECT_EQ(fake.rp_id, "karvel-local");
  EXPECT_EQ(fake.rp_name, "karvel local sudo");
  EXPECT_EQ(fake.user_name, "alice");
  EXPECT_EQ(fake.user_id, (std::vector<std::uint8_t>{'a', 'l', 'i', 'c', 'e'}));
  EXPECT_EQ(fake.live, 0);
  EXPECT_EQ(fake.open_devices, 0);
}

// Each case makes one step fail, and everything allocated or opened before it must still be
// released. The shown text carries the library prefix and, where strerr has no name, the raw code.
TEST(Fido2Enroll, EveryStepCanFailAndEveryHandleIsFreed) {
  struct Case {
    std::string name;
    Step step;
    std::string shown;
  };
  const Case cases[] = {
      {"device list not allocated", Step::info_new, "libfido2: fido_dev_info_new returned null"},
      {"device list not read", Step::manifest, "libfido2: manifest: FIDO_ERR_INTERNAL"},
      {"no device", Step::no_devices, "libfido2: no FIDO device attached"},
      {"no random bytes", Step::random, "rng: getrandom broke"},
      {"device not allocated", Step::dev_new, "libfido2: fido_dev_new null"},
      {"device not opened", Step::dev_open, "libfido2: could not open FIDO device"},
      {"credential not allocated", Step::cred_new, "libfido2: fido_cred_new null"},
      {"type refused", Step::set_type, "libfido2: cred set_type: error -1"},
      {"client data hash refused", Step::set_hash, "libfido2: cred set_clientdata_hash: error -1"},
      {"relying party refused", Step::set_rp, "libfido2: cred set_rp: error -1"},
      {"user refused", Step::set_user, "libfido2: cred set_user: error -1"},
      {"resident key option refused", Step::set_rk, "libfido2: cred set_rk: error -1"},
      {"verification option refused", Step::set_uv, "libfido2: cred set_uv: error -1"},
      {"credential not made", Step::make_cred, "libfido2: make_cred: FIDO_ERR_PIN_REQUIRED"},
      {"empty credential", Step::empty_id, "libfido2: empty credential id or public key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFido2 fake(c.step);
    auto got = enroll(fake, "karvel-local", "alice");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().shown(), c.shown);
    EXPECT_EQ(fake.live, 0);
    EXPECT_EQ(fake.open_devices, 0);
  }
  FakeFido2 fake;
  // A user name with an embedded NUL cannot be passed as a C string. enroll refuses it, and the
  // error shows the NUL escaped.
  auto nul = enroll(fake, "karvel-local", std::string("al\0ice", 6));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().shown(), "libfido2: string has NUL: \"al\\0ice\"");
  EXPECT_EQ(fake.live, 0);
}

// The real libfido2 on a machine without an authenticator ends with a failure, not a crash.
TEST(Fido2Enroll, RealLibraryWithoutAuthenticator) {
  // Uses the real libfido2 binding. The test is skipped when an authenticator is attached, because
  // enrollment would then reach the device.
  auto paths = list_device_paths(libfido2());
  ASSERT_TRUE(paths) << paths.error().shown();
  if (!paths->empty()) GTEST_SKIP() << "an authenticator is attached";
  auto got = enroll(libfido2(), "karvel-local", "alice");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().shown(), "libfido2: no FIDO device attached");
}

TEST(Fido2Store, JsonBothWays) {
  // The second credential leaves out alg and still serialises as ES256, so the field defaults to
  // that value.
  CredentialStore store{"karvel-local", "alice", {{"cafe", "04ab", "ES256"}, {"beef", "04cd"}}};
  const std::string text = store_json(store);
  EXPECT_EQ(
      text,
      "{\n  \"rp_id\": \"karvel-local\",\n  \"user\": \"alice\",\n  \"credentials\": [\n"
      "    {\n      \"id\": \"cafe\",\n      \"pubkey\": \"04ab\",\n      \"alg\": \"ES256\"\n"
      "    },\n    {\n      \"id\": \"beef\",\n      \"pubkey\": \"04cd\",\n      \"alg\": "
      "\"ES256\"\n    }\n  ]\n}\n");
  // Parsing the written text gives back an equal store.
  EXPECT_EQ(parse_store(text), store);
  EXPECT_EQ(store_json(CredentialStore::create("karvel-local", "bob")),
            "{\n  \"rp_id\": \"karvel-local\",\n  \"user\": \"bob\",\n  \"credentials\": []\n}\n");

  struct Case {
    std::string name;
    std::string text;
    std::optional<CredentialStore> want;
    std::string error;
  };
  // Objects accept keys in any order, skip unknown keys and treat credentials as optional. A
  // positional array form is also read, where credentials is optional as well.
  const Case cases[] = {
      {"unknown key skipped, credentials may be absent",
       R"({"comment": {"x": [1]}, "user": "u", "rp_id": "r"})", CredentialStore{"r", "u", {}}, ""},
      {"alg defaults to ES256",
       R"({"rp_id": "r", "user": "u", "credentials": [{"pubkey": "p", "id": "i"}]})",
       CredentialStore{"r", "u", {{"i", "p", "ES256"}}}, ""},
      {"array form", R"(["r", "u", [["i", "p", "EdDSA"]]])",
       CredentialStore{"r", "u", {{"i", "p", "EdDSA"}}}, ""},
      {"array form without credentials", R"(["r", "u"])", CredentialStore{"r", "u", {}}, ""},
      {"user missing", "{\"rp_id\": \"r\"}", std::nullopt,
       "missing field `user` at line 1 column 14"},
      {"credential field twice",
       R"({"rp_id": "r", "user": "u", "credentials": [{"id": "i", "id": "j", "pubkey": "p"}]})",
       std::nullopt, "duplicate field `id`"},
      {"pubkey missing", R"({"rp_id": "r", "user": "u", "credentials": [{"id": "i"}]})",
       std::nullopt, "missing field `pubkey`"},
      {"trailing characters", R"({"rp_id": "r", "user": "u"} x)", std::nullopt,
       "trailing characters"},
      {"rp_id not a string", R"({"rp_id": 5, "user": "u"})", std::nullopt,
       "invalid type: integer `5`, expected a string"},
      {"credentials not a sequence", R"({"rp_id": "r", "user": "u", "credentials": {}})",
       std::nullopt, "invalid type: map, expected a sequence"},
      {"not a struct", R"("store")", std::nullopt, "expected struct CredentialStore"},
      {"array too short", R"(["r"])", std::nullopt,
       "invalid length 1, expected struct CredentialStore with 3 elements"},
      {"array too long", R"(["r", "u", [], 4])", std::nullopt, "invalid length 4"},
      {"empty text", "", std::nullopt, "EOF while parsing a value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_store(c.text);
    if (c.want) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().find(c.error), std::string::npos) << got.error();
      // Every parse error also carries its position, which shows up as " at line ".
      EXPECT_NE(got.error().find(" at line "), std::string::npos) << got.error();
    }
  }
}

class Fido2StoreFile : public ::testing::Test {
 protected:
  // The directory name combines the process id and the test name, so separate runs and tests do
  // not share it. Anything left from before is removed first.
  void SetUp() override {
    m_dir = std::filesystem::temp_directory_path() /
            ("karvel-fido2-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(m_dir);
    std::filesystem::create_directories(m_dir);
    m_path = (m_dir / "creds.json").string();
  }
  // Write permission is restored first, so the directory can be deleted even if a test left it
  // read-only.
  void TearDown() override {
    ::chmod(m_dir.c_str(), 0755);
    std::filesystem::remove_all(m_dir);
  }
  void write(const std::string& text) { std::ofstream(m_path, std::ios::binary) << text; }
  std::string read() {
    std::ifstream in(m_path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  mode_t mode() {
    struct stat st {};
    ::stat(m_path.c_str(), &st);
    // Masking with 07777 keeps only the permission and special bits and drops the file type.
    return st.st_mode & 07777;
  }
  // Leftover temporary files in the store's directory.
  std::size_t files() {
    // Counts every entry in m_dir, so a stray temporary file raises the total.
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(m_dir),
                                                  std::filesystem::directory_iterator()));
  }

  std::filesystem::path m_dir;
  std::string m_path;
};

// Loading keeps only known fields, so saving drops note and extra but keeps the rp_id read from
// the file. The existing file's 0600 mode is kept, and no temporary file is left behind.
TEST_F(Fido2StoreFile, RoundTripDropsExtraKeysAndKeepsTheMode) {
  write(
      R"({"rp_id": "other-rp", "note": "x", "user": "alice", "credentials": [{"id": "a", "pubkey": "04", "extra": 1}]})");
  ::chmod(m_path.c_str(), 0600);
  auto store = CredentialStore::load(m_path);
  ASSERT_TRUE(store) << store.error().shown();
  store->credentials.push_back({"b", "04cd", "ES256"});
  ASSERT_TRUE(store->save(m_path));
  EXPECT_EQ(read(), store_json(*store));
  EXPECT_EQ(read().find("note"), std::string::npos);
  EXPECT_EQ(mode(), 0600u);
  EXPECT_EQ(files(), 1u);

  // A new store is readable by the broker whatever the umask.
  std::filesystem::remove(m_path);
  // Under umask 0077 a plain create would give 0600. Expecting 0644 shows that save sets the mode
  // of a new store itself.
  const mode_t old = ::umask(0077);
  auto saved = CredentialStore::create("karvel-local", "bob").save(m_path);
  ::umask(old);
  ASSERT_TRUE(saved);
  EXPECT_EQ(mode(), 0644u);
}

// A store path that is a symbolic link (the broker reads the store through it): the save
// lands in the file the link points to, through a chain of links, and the links stay.
TEST_F(Fido2StoreFile, SaveWritesThroughSymbolicLinks) {
  // The chain is creds.json -> middle -> real/store.json, with relative targets resolved from
  // m_dir.
  const std::filesystem::path real_dir = m_dir / "real";
  std::filesystem::create_directories(real_dir);
  const std::filesystem::path real = real_dir / "store.json";
  std::ofstream(real, std::ios::binary) << "{\"rp_id\": \"r\", \"user\": \"alice\"}\n";
  ::chmod(real.c_str(), 0600);
  std::filesystem::create_symlink("real/store.json", m_dir / "middle");
  std::filesystem::create_symlink("middle", m_path);

  const CredentialStore store{"r", "alice", {{"a", "04", "ES256"}}};
  ASSERT_TRUE(store.save(m_path));
  EXPECT_TRUE(std::filesystem::is_symlink(m_path));
  EXPECT_TRUE(std::filesystem::is_symlink(m_dir / "middle"));
  EXPECT_EQ(read(), store_json(store));
  // The target's 0600 mode survives the save.
  EXPECT_EQ(mode(), 0600u);
  EXPECT_EQ(files(), 3u);  // the link, the middle link and real/, no temporary left
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(real_dir),
                          std::filesystem::directory_iterator()),
            1);

  // A link to a store that does not exist yet: the store is made where it points.
  std::filesystem::remove(real);
  // With the target gone, the chain still resolves to real/store.json, and the save creates the
  // file there.
  ASSERT_TRUE(store.save(m_path));
  EXPECT_TRUE(std::filesystem::is_symlink(m_path));
  EXPECT_EQ(read(), store_json(store));

  // Links in a loop.
  std::filesystem::remove(m_dir / "middle");
  // middle now points back at creds.json, which forms a loop, so resolving the path fails with
  // ELOOP.
  std::filesystem::create_symlink("creds.json", m_dir / "middle");
  auto loop = store.save(m_path);
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().shown(),
            "credential store: write " + m_path + ": " + std::strerror(ELOOP));
}

// Read and parse errors carry a stage word and the path before the system or parser message.
TEST_F(Fido2StoreFile, LoadFailures) {
  auto missing = CredentialStore::load(m_path);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().shown(),
            "credential store: read " + m_path + ": No such file or directory");
  write("{\"rp_id\": \"r\"}");
  auto bad = CredentialStore::load(m_path);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().shown(),
            "credential store: parse " + m_path + ": missing field `user` at line 1 column 14");
}

TEST_F(Fido2StoreFile, FailedSaveKeepsTheOldFile) {
  const std::string old_text = "{\"rp_id\": \"r\", \"user\": \"alice\"}\n";
  write(old_text);
  // A 4096-byte id makes the new text larger than the 1024-byte file size limit set below.
  CredentialStore store{"r", "alice", {{std::string(4096, 'a'), "04", "ES256"}}};

  if (::geteuid() != 0) {  // root writes into a read-only directory anyway
    ::chmod(m_dir.c_str(), 0555);
    auto denied = store.save(m_path);
    ::chmod(m_dir.c_str(), 0755);
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().shown(), "credential store: write " + m_path + ": Permission denied");
    EXPECT_EQ(read(), old_text);
  }

  // A full disk, as a file size limit: the write fails halfway through the new text.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // In the child, ignoring SIGXFSZ makes an oversized write fail with EFBIG ("File too large")
  // instead of killing the process. The limit applies only to the child.
  if (child == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{1024, 1024};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto full = store.save(m_path);
    const bool ok =
        !full && full.error().shown() == "credential store: write " + m_path + ": File too large";
    // _Exit reports the result through the exit status without running the test framework's exit
    // handlers in the forked copy.
    std::_Exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The old text survives, and no partial temporary file remains beside it.
  EXPECT_EQ(read(), old_text);
  EXPECT_EQ(files(), 1u);

  // A missing parent directory makes the save fail with ENOENT text.
  auto no_dir = store.save((m_dir / "missing" / "creds.json").string());
  ASSERT_FALSE(no_dir);
  EXPECT_NE(no_dir.error().shown().find("No such file or directory"), std::string::npos);
}

// The user comes from --user, then SUDO_USER, then USER. A SUDO_USER that is set but empty still
// counts and puts an empty user in the store.
TEST_F(Fido2StoreFile, EnrollCommand) {
  // No user anywhere.
  ::unsetenv("SUDO_USER");
  ::unsetenv("USER");
  FakeFido2 fake;
  auto nobody = fido2_enroll(Fido2Enroll{m_path, std::nullopt}, fake);
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error(), "could not determine username; pass --user");

  // SUDO_USER wins over USER, even when empty; --user wins over both.
  ::setenv("USER", "carol", 1);
  ::setenv("SUDO_USER", "", 1);
  ASSERT_TRUE(fido2_enroll(Fido2Enroll{m_path, std::nullopt}, fake));
  EXPECT_EQ(parse_store(read())->user, "");
  std::filesystem::remove(m_path);
  ::setenv("SUDO_USER", "bob", 1);
  // Each successful enroll appends to the existing store. Two runs give two credentials, even
  // though the fake returns the same id both times.
  ASSERT_TRUE(fido2_enroll(Fido2Enroll{m_path, std::nullopt}, fake));
  ASSERT_TRUE(fido2_enroll(Fido2Enroll{m_path, "bob"}, fake));
  auto store = parse_store(read());
  ASSERT_TRUE(store);
  EXPECT_EQ(store->user, "bob");
  EXPECT_EQ(store->rp_id, "karvel-local");
  EXPECT_EQ(store->credentials.size(), 2u);

  // Another user's store, a corrupt store and a missing authenticator leave it untouched.
  const std::string before = read();
  // Enrolling a different user into bob's store is refused, and the file is left unchanged.
  auto other = fido2_enroll(Fido2Enroll{m_path, "alice"}, fake);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "store " + m_path + " already belongs to user bob, not alice");
  FakeFido2 absent(Step::no_devices);
  auto none = fido2_enroll(Fido2Enroll{m_path, "bob"}, absent);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "enrollment failed: libfido2: no FIDO device attached");
  EXPECT_EQ(read(), before);

  // A truncated store fails at the parse stage, and enroll leaves the corrupt text in place rather
  // than overwriting it.
  const std::string corrupt = "{\"rp_id\": \"karvel-local\", \"user\": \"bob\", \"credentials\": [";
  write(corrupt);
  auto broken = fido2_enroll(Fido2Enroll{m_path, "bob"}, fake);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().rfind("credential store: parse " + m_path + ": ", 0), 0u)
      << broken.error();
  EXPECT_EQ(read(), corrupt);

  // A missing directory fails at save time, after enrollment, with the "saving" prefix wrapped
  // around the store's write error.
  auto no_dir = fido2_enroll(Fido2Enroll{(m_dir / "none" / "c.json").string(), "bob"}, fake);
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().rfind(
                "saving " + (m_dir / "none" / "c.json").string() + ": credential store: write ", 0),
            0u);
}

}  // namespace
}  // namespace karvel::cli::fido2
