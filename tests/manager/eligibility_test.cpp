// Provider eligibility (USB token scan over a fake device tree, preference gates, the
// provider list of a sign request) and the order of the unified identity list.

#include "manager/eligibility.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "base/base64.hpp"
#include "crypto/ed25519.hpp"
#include "manager/unified.hpp"
#include "provider_fixture.hpp"
#include "sshagent/remote_key.hpp"
#include "support/standin.hpp"

namespace karvel::manager {
namespace {

// Tests provider eligibility and the merged identity list. It checks usb_token_present and
// find_usb_token against a fake device tree, in which each device directory holds idVendor and
// serial files, written under a temp directory. It also checks the kind and provider gates set by
// preference and pause_remote, the provider order plan_providers gives a sign request, and how
// unified_identities merges native, phone and command keys. key_line builds an ssh-ed25519 public
// key line: it length-prefixes the type name and the 32-byte key as in the SSH wire format, then
// base64-encodes the result. comments pulls out identity comments so lists can be compared.
void write_file(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

TEST(Eligibility, UsbTokenScan) {
  karvel::testing::TempDir dir;
  const auto devices = dir.path() / "devices";
  write_file(devices / "1-1" / "idVendor", "1050\n");
  write_file(devices / "1-1" / "serial", "ABC123\n");
  write_file(devices / "1-2" / "idVendor", "20a0\n");        // no serial file
  // This directory has no idVendor file, so it checks that entries which are not devices are
  // skipped rather than read.
  std::filesystem::create_directories(devices / "1-1:1.0");  // an interface: no idVendor

  struct Case {
    std::optional<std::string> vendor, serial;
    bool present;
  };
  // Vendor matching ignores case ("20A0" finds "20a0") but does not trim the wanted vendor ("
  // 1050" fails). Serial matching is exact, so "abc123" fails. A wanted serial also fails on a
  // device with no serial file. With no vendor, the token counts as present whatever the serial.
  // The files end in a newline, so the values read from them are trimmed.
  const Case cases[] = {
      {"1050", {}, true},     {"1050", "ABC123", true}, {"1050", "abc123", false},
      {"20A0", {}, true},     {"20a0", "x", false},     {"1051", {}, false},
      {{}, "anything", true}, {" 1050", {}, false},
  };
  for (const Case& c : cases) {
    Credential cred{"f", {"native"}, Mode::sequence, c.vendor, c.serial, false};
    EXPECT_EQ(usb_token_present(cred, devices), c.present)
        << c.vendor.value_or("-") << " " << c.serial.value_or("-");
  }
  Credential needs{"f", {"native"}, Mode::sequence, "1050", {}, false};
  // A device directory that does not exist means no token is present.
  EXPECT_FALSE(usb_token_present(needs, dir.path() / "missing"));
  AgentSettings settings;
  settings.credentials = {needs};
  EXPECT_FALSE(find_usb_token(settings, "f", dir.path() / "missing"));
  // find_usb_token fails only when the fingerprint's credential needs a token that is missing. A
  // fingerprint with no credential passes.
  EXPECT_TRUE(find_usb_token(settings, "other", dir.path() / "missing"));
}

TEST(Eligibility, PreferenceGates) {
  AgentSettings s;
  struct Case {
    const char* preference;
    bool pause;
    bool phone, native, command;
  };
  // The phone kind is allowed unless the preference is native-only or pause_remote is set. Native,
  // and any other kind such as "tok", is allowed except under phone-only. Pausing does not touch
  // these non-phone kinds.
  const Case cases[] = {
      {"native-first", false, true, true, true}, {"phone-first", false, true, true, true},
      {"phone-only", false, true, false, false}, {"native-only", false, false, true, true},
      {"native-first", true, false, true, true}, {"phone-only", true, false, false, false},
  };
  for (const Case& c : cases) {
    s.preference = c.preference;
    s.pause_remote = c.pause;
    EXPECT_EQ(kind_allowed_by_preference(s, "phone"), c.phone) << c.preference << c.pause;
    EXPECT_EQ(kind_allowed_by_preference(s, "native"), c.native) << c.preference << c.pause;
    EXPECT_EQ(kind_allowed_by_preference(s, "tok"), c.command) << c.preference << c.pause;
  }
  s = AgentSettings{};
  s.credentials = {{"f", {"phone"}, Mode::sequence, {}, {}, false}};
  // A credential's provider list narrows what the preference allows. A fingerprint with no
  // credential gets the preference alone.
  EXPECT_FALSE(provider_allowed_by_preference(s, "f", "native"));
  EXPECT_TRUE(provider_allowed_by_preference(s, "f", "phone"));
  EXPECT_TRUE(provider_allowed_by_preference(s, "g", "native"));  // no credential
}

TEST(Eligibility, ProviderListOfASignRequest) {
  AgentSettings s;
  SignContext ctx;
  ctx.settings = &s;
  ctx.fingerprint = "f";
  ctx.request.key_blob = {1, 2, 3};
  ctx.native_identities = {{{1, 2, 3}, {}}};
  ctx.phone_key = true;
  auto names = [&] { return plan_providers(ctx).providers; };
  using L = std::vector<std::string>;
  // With the default settings, native comes before phone.
  EXPECT_EQ(names(), (L{"native", "phone"}));
  s.preference = "phone-first";
  EXPECT_EQ(names(), (L{"phone", "native"}));
  s.credentials = {{"f", {"native", "phone"}, Mode::sequence, {}, {}, false}};
  // A credential listing native first still leaves phone first under phone-first. Listing phone
  // first puts it ahead even under native-first.
  EXPECT_EQ(names(), (L{"phone", "native"}));
  s.preference = "native-first";
  s.credentials[0].providers = {"phone", "native"};
  EXPECT_EQ(names(), (L{"phone", "native"}));
  s.preference = "native-only";
  EXPECT_EQ(names(), (L{"native"}));
  // Native is offered only while the native agent holds the request's key blob. Under native-only
  // that leaves no provider at all.
  ctx.native_identities.clear();  // the native agent does not hold the key now
  EXPECT_EQ(names(), L{});
  s.preference = "native-first";
  s.pause_remote = true;
  // With the phone paused and native absent, the list is empty even though phone_key is set.
  EXPECT_EQ(names(), L{});
}

std::string key_line(const crypto::Ed25519PublicKey& key) {
  base::Bytes blob = {0, 0, 0, 11};
  for (char ch : std::string_view("ssh-ed25519")) blob.push_back(static_cast<std::uint8_t>(ch));
  blob.insert(blob.end(), {0, 0, 0, 32});
  blob.insert(blob.end(), key.begin(), key.end());
  return "ssh-ed25519 " + base::base64_encode(blob);
}

std::vector<std::string> comments(const std::vector<sshagent::AgentIdentity>& ids) {
  std::vector<std::string> out;
  for (const auto& id : ids) out.emplace_back(id.comment.begin(), id.comment.end());
  return out;
}

TEST(UnifiedIdentities, MergeDeduplicateAndOrder) {
  // Three keys: a native one, a phone one, a command provider's.
  const std::string phone = key_line(crypto::ed25519_public_key_from_seed({1}));
  const std::string command = key_line(crypto::ed25519_public_key_from_seed({2}));
  auto phone_key = sshagent::parse_remote_key_line({phone, "phone-key"});
  auto command_key = sshagent::parse_remote_key_line({command, {}});
  ASSERT_TRUE(phone_key && command_key);
  // These bytes are not a parsable key, but they still pass through as a native identity.
  const base::Bytes native_blob = {0, 0, 0, 1, 'x'};
  auto native = [&] {
    // The native agent also holds the phone key under the comment "dup". The merge lists that key
    // once.
    return std::vector<sshagent::AgentIdentity>{{native_blob, {'n'}},
                                                {phone_key->key_blob, {'d', 'u', 'p'}}};
  };
  UnifiedConfig c;
  c.ssh_agent.remote_keys = {{phone, "phone-key"}};
  c.agent.commands = {{"tok", command, {"/bin/true"}, false}};
  EXPECT_EQ(comments(unified_identities(testing::compile_unchecked(c), {}, native())),
            (std::vector<std::string>{"n", "dup", "tok"}));  // the native comment wins
  c.agent.preference = "phone-first";
  EXPECT_EQ(comments(unified_identities(testing::compile_unchecked(c), {}, native())),
            (std::vector<std::string>{"phone-key", "n", "tok"}));
  c.agent.identity_order = {command_key->fingerprint};
  EXPECT_EQ(comments(unified_identities(testing::compile_unchecked(c), {}, native())),
            (std::vector<std::string>{"phone-key", "tok", "n"}));
  c.agent.preference = "native-first";
  EXPECT_EQ(comments(unified_identities(testing::compile_unchecked(c), {}, native())),
            (std::vector<std::string>{"tok", "n", "dup"}));
  c.agent.preference = "phone-only";
  // phone-only drops both the native and the command identities.
  EXPECT_EQ(comments(unified_identities(testing::compile_unchecked(c), {}, native())),
            (std::vector<std::string>{"phone-key"}));
  c.agent.preference = "native-first";
  c.agent.pause_remote = true;
  c.agent.identity_order.clear();
  EXPECT_EQ(comments(unified_identities(testing::compile_unchecked(c), {}, {})),
            (std::vector<std::string>{"tok"}));
  c.agent.pause_remote = false;
  c.ssh_agent.allowed_key_fingerprints = {command_key->fingerprint};
  // An allowed list naming only the command key hides the phone key.
  EXPECT_EQ(comments(unified_identities(testing::compile_unchecked(c), {}, {})),
            (std::vector<std::string>{"tok"}));
  c.ssh_agent.allowed_key_fingerprints.clear();
  // A binding that matches no pin hides the phone keys.
  EXPECT_EQ(comments(unified_identities(testing::compile_unchecked(c), {1, 2, 3}, {})),
            (std::vector<std::string>{"tok"}));
}

}  // namespace
}  // namespace karvel::manager
