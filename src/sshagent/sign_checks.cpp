/*
 * Answers local questions about one sign request without ever failing: whether a key or
 * fingerprint is on the allow list, whether the signed data is a login request matching the
 * request's key and flags, and which protocol algorithm a key blob names. Each of these reads the
 * key's type name as the first SSH string of the blob through WireReader. The algorithm lookup
 * matches that name against a fixed table and falls back to Ed25519.
 */
#include "sshagent/sign_checks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string_view>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "base/value_text.hpp"
#include "sshagent/wire_reader.hpp"

namespace karvel::sshagent {
namespace {

constexpr std::string_view k_log_target = "karvel_ssh_agent::proxy";

// The first SSH string of a key blob: its type name. nullopt when the blob cannot hold it.
[[nodiscard]] std::optional<std::string_view> key_type_name(ByteView key_blob) {
  // The name returned views the blob's own bytes, so it must not outlive key_blob.
  WireReader in(key_blob);
  auto name = in.string();
  if (!name) return std::nullopt;
  return base::as_chars(*name);
}

struct AlgorithmName {
  std::string_view name;
  protocol::KeyAlgorithm algorithm;
};

// Every NIST curve maps to Secp256r1; RSA names to RsaPkcs1.
constexpr AlgorithmName k_algorithms[] = {
    {"ssh-ed25519", protocol::KeyAlgorithm::Ed25519},
    {"sk-ssh-ed25519@openssh.com", protocol::KeyAlgorithm::Ed25519},
    {"ecdsa-sha2-nistp256", protocol::KeyAlgorithm::Secp256r1},
    {"ecdsa-sha2-nistp384", protocol::KeyAlgorithm::Secp256r1},
    {"ecdsa-sha2-nistp521", protocol::KeyAlgorithm::Secp256r1},
    {"sk-ecdsa-sha2-nistp256@openssh.com", protocol::KeyAlgorithm::Secp256r1},
    {"ssh-rsa", protocol::KeyAlgorithm::RsaPkcs1},
    {"rsa-sha2-256", protocol::KeyAlgorithm::RsaPkcs1},
    {"rsa-sha2-512", protocol::KeyAlgorithm::RsaPkcs1},
};

}  // namespace

bool key_allowed(std::span<const std::string> allowed, ByteView key_blob) {
  // An empty list admits every key without computing a fingerprint.
  return allowed.empty() || fingerprint_allowed(allowed, ssh_fingerprint(key_blob));
}

bool fingerprint_allowed(std::span<const std::string> allowed, std::string_view fingerprint) {
  // This is an exact, case-sensitive string match, scanned in list order.
  return allowed.empty() || std::ranges::find(allowed, fingerprint) != allowed.end();
}

bool is_consistent_userauth_request(const SignRequest& request) {
  auto login = parse_userauth_request(request.data);
  // The key inside the signed data must equal the request's key blob byte for byte, and data that
  // does not parse is refused too.
  if (!login || !std::ranges::equal(login->key_blob, request.key_blob)) return false;
  auto key_type = key_type_name(request.key_blob);
  if (!key_type) return false;
  const std::string_view algorithm = base::as_chars(login->algorithm);
  // For example, an ssh-rsa key signing with rsa-sha2-512 passes only with flags
  // k_flag_rsa_sha2_512, and the same data with flags 0 fails.
  if (*key_type == "ssh-rsa") {
    return (algorithm == "ssh-rsa" && request.flags == 0) ||
           (algorithm == "rsa-sha2-256" && request.flags == k_flag_rsa_sha2_256) ||
           (algorithm == "rsa-sha2-512" && request.flags == k_flag_rsa_sha2_512);
  }
  return algorithm == *key_type && request.flags == 0;
}

protocol::KeyAlgorithm key_algorithm_from_blob(ByteView key_blob) {
  auto name = key_type_name(key_blob);
  if (!name) return protocol::KeyAlgorithm::Ed25519;
  for (const auto& entry : k_algorithms)
    if (entry.name == *name) return entry.algorithm;
  // The level is checked first so the quoted name is formatted only when the debug event will be
  // written.
  if (base::log::enabled(base::log::Level::debug, k_log_target)) {
    const std::string_view shown = base::is_utf8(base::as_bytes(*name)) ? *name : "<non-utf8>";
    base::log::debug(
        k_log_target,
        fmt::format("key_algorithm_from_blob: unknown key type {}, defaulting to Ed25519",
                    base::debug_quote(shown)));
  }
  return protocol::KeyAlgorithm::Ed25519;
}

}  // namespace karvel::sshagent
