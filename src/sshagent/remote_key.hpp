#pragma once
// Phone-held Ed25519 keys from OpenSSH public-key lines ("ssh-ed25519 AAAA... comment").

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sshagent/agent_proto.hpp"

namespace karvel::sshagent {

struct RemoteKeyConfig;

// One phone-held key, as offered to SSH clients and checked against the phone's signatures.
struct RemoteKey {
  Bytes key_blob;           // 51-byte ssh-ed25519 public-key blob
  std::string label;        // identity comment offered; never empty
  std::string fingerprint;  // ssh_fingerprint(key_blob)
  std::array<std::uint8_t, 32> public_key{};
  bool operator==(const RemoteKey&) const = default;
};

// Why one public-key line was refused.
struct RemoteKeyError {
  enum class Kind { Empty, MissingBase64, BadBase64, MalformedBlob, Unsupported, TypeMismatch };
  Kind kind;
  std::string first;   // MissingBase64: the line; BadBase64: decoder text; type field otherwise
  std::string second;  // TypeMismatch: the blob's embedded type

  // The fixed text of the kind, with its fields filled in.
  std::string message() const;
};

// Parses one configured key: its "ssh-ed25519 <base64> [comment]" line and optional label.
[[nodiscard]] std::expected<RemoteKey, RemoteKeyError> parse_remote_key_line(
    const RemoteKeyConfig& config);

// Parses each entry in order; the first failure is returned and nothing else.
[[nodiscard]] std::expected<std::vector<RemoteKey>, RemoteKeyError> parse_remote_keys(
    const std::vector<RemoteKeyConfig>& configs);

}  // namespace karvel::sshagent
