// Adding and removing phone destinations.

#include "manager/destinations.hpp"

#include <algorithm>
#include <set>

#include "sshagent/remote_key.hpp"

namespace karvel::manager {

namespace {

// Returned for any failed label, host, user or port check, so the caller cannot tell which field
// was rejected.
constexpr std::string_view k_invalid_words = "Server name, address or login user is not valid";

// 1..max bytes of ASCII letters, digits, "-", "." and "_", not starting with "-".
bool is_plain_word(std::string_view word, std::size_t max) {
  // Length and leading "-" are checked before the character scan; e.g. "-p" fails here while
  // "db-1" passes.
  if (word.empty() || word.size() > max || word.front() == '-') return false;
  return std::all_of(word.begin(), word.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
  });
}

// Empty or all-whitespace text gives an empty string because find_first_not_of returns npos;
// otherwise e.g. " key\n" becomes "key".
std::string trimmed(std::string_view text) {
  constexpr std::string_view k_space = " \t\n\r\f\v";
  std::size_t begin = text.find_first_not_of(k_space);
  if (begin == std::string_view::npos) return {};
  std::size_t end = text.find_last_not_of(k_space);
  return std::string(text.substr(begin, end - begin + 1));
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// std::erase removes every equal entry, not only the first.
void remove_all(std::vector<std::string>& list, std::string_view item) {
  std::erase(list, item);
}

}  // namespace

std::expected<UnifiedConfig, std::string> config_with_destination(
    const UnifiedConfig& config, const PhoneDestination& destination) {
  const PhoneDestination& d = destination;
  // Label and host may be up to 128 bytes, user up to 64; port 0 is refused.
  if (!is_plain_word(d.label, 128) || !is_plain_word(d.host, 128) || !is_plain_word(d.user, 64) ||
      d.port == 0)
    return std::unexpected(std::string(k_invalid_words));

  // The phone key is parsed before config is copied, so a bad key fails early; the fingerprint of
  // this one entry keys every table touched below.
  auto phone_key = sshagent::parse_remote_keys({{d.key_public_key, d.key_label}});
  if (!phone_key) return std::unexpected(phone_key.error().message());
  const std::string fingerprint = phone_key->front().fingerprint;

  UnifiedConfig out = config;
  Config& ssh = out.ssh_agent;
  AgentSettings& agent = out.agent;

  // Pins of the same label are removed from both the single destination and the list before the
  // new pin is appended, so exactly one pin has this label afterwards.
  if (ssh.destination && ssh.destination->label == d.label) ssh.destination.reset();
  std::erase_if(ssh.destinations,
                [&](const DestinationConfig& pin) { return pin.label == d.label; });
  ssh.destinations.push_back({trimmed(d.host_public_key), d.user, d.label});

  // Existing keys are compared by parsed fingerprint rather than text, so the same key written
  // differently is not added twice; one unparsable configured key fails the whole call.
  auto configured = sshagent::parse_remote_keys(ssh.remote_keys);
  if (!configured) return std::unexpected(configured.error().message());
  bool known =
      std::any_of(configured->begin(), configured->end(),
                  [&](const sshagent::RemoteKey& k) { return k.fingerprint == fingerprint; });
  if (!known) ssh.remote_keys.push_back({trimmed(d.key_public_key), d.key_label});

  // An empty allowed list places no restriction on phone keys (see phone_identities), so adding to
  // it would narrow it to this key alone; only a non-empty list gets the fingerprint.
  if (!ssh.allowed_key_fingerprints.empty() && !contains(ssh.allowed_key_fingerprints, fingerprint))
    ssh.allowed_key_fingerprints.push_back(fingerprint);

  // operator[] creates an empty grant list for a fingerprint not yet present.
  std::vector<std::string>& grants = agent.remote_grants[fingerprint];
  if (!contains(grants, d.label)) grants.push_back(d.label);

  bool has_credential =
      std::any_of(agent.credentials.begin(), agent.credentials.end(),
                  [&](const Credential& c) { return c.fingerprint == fingerprint; });
  // An existing credential for the key is left as it is; a new one has only the "phone" provider,
  // in sequence mode.
  if (!has_credential)
    agent.credentials.push_back({fingerprint, {"phone"}, Mode::sequence, {}, {}, false});

  if (!contains(agent.identity_order, fingerprint)) agent.identity_order.push_back(fingerprint);
  if (!contains(agent.ssh_hosts, d.label)) agent.ssh_hosts.push_back(d.label);

  HostAddress address{d.host, std::nullopt, d.user};
  // Only a non-default port is stored: 2222 is kept, 22 leaves port empty.
  if (d.port != 22) address.port = d.port;
  agent.host_addresses.insert_or_assign(d.label, std::move(address));
  return out;
}

std::expected<UnifiedConfig, std::string> config_without_destination(const UnifiedConfig& config,
                                                                     std::string_view label,
                                                                     std::string_view user) {
  UnifiedConfig out = config;
  Config& ssh = out.ssh_agent;
  AgentSettings& agent = out.agent;

  auto matches = [&](const DestinationConfig& pin) {
    return pin.label == label && pin.remote_user == user;
  };
  // Pins are counted before and after erasing; an unchanged count means nothing matched, e.g. the
  // right label with a different user.
  const std::size_t before = (ssh.destination ? 1 : 0) + ssh.destinations.size();
  std::erase_if(ssh.destinations, matches);
  if (ssh.destination && matches(*ssh.destination)) ssh.destination.reset();
  if ((ssh.destination ? 1 : 0) + ssh.destinations.size() == before)
    return std::unexpected(std::string("No such server"));

  std::set<std::string> orphaned;
  // A key whose grant list is empty after removing the label becomes orphaned, including a key
  // whose list was already empty.
  for (auto& [fingerprint, labels] : agent.remote_grants) {
    remove_all(labels, label);
    if (labels.empty()) orphaned.insert(fingerprint);
  }

  auto configured = sshagent::parse_remote_keys(ssh.remote_keys);
  if (!configured) return std::unexpected(configured.error().message());
  // parse_remote_keys gives one key per entry, in order.
  std::vector<RemoteKeyConfig> kept;
  // Indexing configured by i relies on one parsed key per entry; kept entries keep their original
  // text and order.
  for (std::size_t i = 0; i < ssh.remote_keys.size(); ++i)
    if (!orphaned.contains((*configured)[i].fingerprint)) kept.push_back(ssh.remote_keys[i]);
  ssh.remote_keys = std::move(kept);

  for (const std::string& fingerprint : orphaned) {
    agent.remote_grants.erase(fingerprint);
    // Only credentials whose provider list is exactly {"phone"} go; a credential that also names
    // other providers stays.
    std::erase_if(agent.credentials, [&](const Credential& c) {
      return c.fingerprint == fingerprint && c.providers == std::vector<std::string>{"phone"};
    });
    remove_all(agent.identity_order, fingerprint);
    remove_all(ssh.allowed_key_fingerprints, fingerprint);
  }

  // Host entries are removed by label alone; the user is not considered here.
  remove_all(agent.ssh_hosts, label);
  agent.host_addresses.erase(std::string(label));
  return out;
}

}  // namespace karvel::manager
