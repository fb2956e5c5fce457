/*
 * Builds the identity list offered on the agent socket. Native identities must pass the USB check
 * and the preference, and phone keys the preference, the credential, the allowed fingerprints and
 * a session-binding check against the pins. The two groups are joined in preference order, command
 * provider keys are appended, duplicate key blobs are dropped keeping the first, and the rest is
 * stable-sorted by (not a remote key under phone-first, position in identity_order).
 * list_unified_identities fetches the native identities and passes them to unified_identities.
 */
#include "manager/identity_list.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "manager/eligibility.hpp"
#include "manager/native_provider.hpp"
#include "sshagent/session_bind.hpp"

namespace karvel::manager {
namespace {

using base::Bytes;
using sshagent::AgentIdentity;
using sshagent::RemoteKey;

// An identity with its fingerprint text, computed once.
struct Listed {
  AgentIdentity identity;
  std::string fingerprint;
};

// The key's label bytes become the identity comment.
Listed listed(const RemoteKey& key) {
  return {{key.key_blob, Bytes(key.label.begin(), key.label.end())}, key.fingerprint};
}

std::vector<Listed> phone_identities(const CompiledConfig& config, const Bytes& session_bind) {
  const AgentSettings& a = config.agent();
  std::vector<Listed> phone;
  if (!kind_allowed_by_preference(a, "phone")) return phone;
  const auto& allowed = config.ssh_agent().allowed_key_fingerprints;
  for (const RemoteKey& key : *config.remote_keys) {
    if (!provider_allowed_by_preference(a, key.fingerprint, "phone")) continue;
    // An empty allowed list lets every phone key through.
    if (!allowed.empty() && std::ranges::find(allowed, key.fingerprint) == allowed.end()) continue;
    phone.push_back(listed(key));
  }
  // With a session binding, phone keys stay only if it verifies against at least one pin; with no
  // pins at all, none_of is true and they are all cleared.
  if (!session_bind.empty() && !phone.empty() &&
      std::ranges::none_of(config.pins, [&](const sshagent::DestinationPin& pin) {
        return sshagent::verify_session_bind(session_bind, &pin).has_value();
      }))
    phone.clear();
  return phone;
}

}  // namespace

std::vector<AgentIdentity> unified_identities(const CompiledConfig& config,
                                              const Bytes& session_bind,
                                              std::vector<AgentIdentity> native) {
  const AgentSettings& a = config.agent();
  std::vector<Listed> natives;
  for (AgentIdentity& id : native) {
    std::string fp = sshagent::ssh_fingerprint(id.key_blob);
    if (find_usb_token(a, fp) && provider_allowed_by_preference(a, fp, "native"))
      natives.push_back({std::move(id), std::move(fp)});
  }
  std::vector<Listed> phone = phone_identities(config, session_bind);

  const bool phone_first = a.preference == "phone-first";
  // Under "phone-first" phone keys come first, otherwise native ones.
  std::vector<Listed> list = phone_first ? std::move(phone) : std::move(natives);
  auto& second = phone_first ? natives : phone;
  std::ranges::move(second, std::back_inserter(list));

  for (std::size_t i = 0; i < a.commands.size() && i < config.command_keys.size(); ++i) {
    const std::string& id = a.commands[i].id;
    const RemoteKey& key = config.command_keys[i];
    // The command id is used as the kind, so "phone-only" drops every command not named "phone"
    // and "native-only" drops only one named "phone".
    if (!kind_allowed_by_preference(a, id)) continue;
    if (!provider_allowed_by_preference(a, key.fingerprint, id)) continue;
    list.push_back(listed(key));
  }

  struct Ordered {
    Listed entry;
    std::pair<bool, std::uint64_t> key;
  };
  std::vector<Ordered> unique;
  for (Listed& entry : list) {
    // The first entry with a given key blob wins, so its group decides where the key sits before
    // sorting.
    if (std::ranges::any_of(unique, [&](const Ordered& kept) {
          return kept.entry.identity.key_blob == entry.identity.key_blob;
        }))
      continue;
    const std::string& fp = entry.fingerprint;
    // false sorts before true: under "phone-first" keys among remote_keys come before all others.
    const bool not_remote =
        phone_first && std::ranges::none_of(*config.remote_keys, [&](const RemoteKey& k) {
          return k.fingerprint == fp;
        });
    auto at = std::ranges::find(a.identity_order, fp);
    // Keys missing from identity_order get the largest index and keep their merged order after the
    // listed ones: order {B} and list [A, B] give [B, A].
    const std::uint64_t index = at == a.identity_order.end()
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : static_cast<std::uint64_t>(at - a.identity_order.begin());
    unique.push_back({std::move(entry), {not_remote, index}});
  }
  std::ranges::stable_sort(unique, {}, &Ordered::key);

  std::vector<AgentIdentity> out;
  out.reserve(unique.size());
  for (Ordered& kept : unique) out.push_back(std::move(kept.entry.identity));
  return out;
}

asio::awaitable<std::vector<AgentIdentity>> list_unified_identities(ConfigRef config,
                                                                    Bytes session_bind) {
  // The native identities are fetched first and then handed to unified_identities by value.
  auto native = co_await native_identities(session_bind, config->agent().native_agent, true);
  co_return unified_identities(*config, session_bind, std::move(native));
}

}  // namespace karvel::manager
