#pragma once
// The signing call: the data git wrote on stdin is approved on the phone, whose Ed25519
// signature over the OpenPGP digest comes back, is checked against the configured key and
// goes out as an armoured OpenPGP signature.

#include <array>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "apps/karvel-git-gpg/config.hpp"
#include "apps/karvel-git-gpg/openpgp.hpp"
#include "base/bytes.hpp"
#include "protocol/records.hpp"

namespace karvel::git_gpg {

using crypto::Ed25519PublicKey;

// Where the call reads the data and writes the signature (stdin and stdout in the program).
struct SigningStreams {
  int in_fd = 0;
  int out_fd = 1;
};

// Everything the call has worked out before it asks the daemon.
struct SigningPlan {
  SignatureParams params;
  Ed25519PublicKey key{};
  Bytes digest;                  // what the phone signs
  std::string fingerprint_text;  // 40 upper-case hex digits
  protocol::ApprovalRequest request;
};

// Checks the configured key and builds the digest and approval request for data. now is the
// creation time used when the data carries no committer or tagger time. Fails with
// "invalid fingerprint {quoted} (need 40 hex chars)", "unsupported hash_algo {quoted}" or
// "invalid pubkey_ed25519 (need 32 bytes base64)".
[[nodiscard]] std::expected<SigningPlan, std::string> plan_git_signing(const GitShimConfig& config,
                                                                       base::ByteView data,
                                                                       const std::string& repo_path,
                                                                       std::uint32_t now);

// The phone's signature from an approved response, checked against key and digest; else the
// failure text for the decision or the signature.
[[nodiscard]] std::expected<Ed25519Signature, std::string> signature_from_response(
    const protocol::ApprovalResponse& response, const Ed25519PublicKey& key, base::ByteView digest);

// RFC 8032 verification of signature over digest: key a curve point, canonical s,
// cofactorless equation; small-order keys are not refused.
bool verify_returned_signature(const Ed25519PublicKey& key, base::ByteView digest,
                               const Ed25519Signature& signature);

// Wall-clock seconds since the epoch, truncated to 32 bits; 0 before the epoch.
std::uint32_t unix_time_now();

// The signing call. Reads in_fd to its end, asks the daemon, and on success writes the
// armoured signature to out_fd and then the status line to status_fd. Nothing reaches out_fd
// unless every check has passed. The error is the one failure text of the call.
[[nodiscard]] asio::awaitable<std::expected<void, std::string>> run_git_signing(
    GitShimConfig config, std::optional<std::int32_t> status_fd, SigningStreams streams = {});

}  // namespace karvel::git_gpg
