/*
 * Carries out the signing call from input to armoured output. run_git_signing reads all input, and
 * plan_git_signing checks the configured fingerprint, hash and key and builds the digest and
 * approval request. The request goes over the daemon socket. signature_from_response then checks
 * the decision and verifies the returned signature against the configured key and digest. Only
 * then is the armour built and written, followed by the status line. Each step returns its failure
 * text through std::expected, and the first failure ends the call.
 */
#include "apps/karvel-git-gpg/signing.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <system_error>

#include "apps/karvel-git-gpg/git_payload.hpp"
#include "base/base64.hpp"
#include "base/hex.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "base/value_text.hpp"
#include "crypto/ed25519.hpp"
#include "protocol/client.hpp"
#include "protocol/request_id.hpp"
#include "sys/file.hpp"
#include "sys/os_error.hpp"

namespace karvel::git_gpg {
namespace {

using Failure = std::string;

// Reads fd to its end. stdin may be a regular file, which the reactor cannot watch, and
// nothing else runs in this process meanwhile, so a plain blocking read is the right tool.
[[nodiscard]] std::expected<Bytes, Failure> read_all(int fd) {
  Bytes data;
  // A 64 KiB stack buffer; data grows by whatever each read returns.
  std::uint8_t buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(fmt::format("failed to read stdin: {}", sys::os_error_text(errno)));
    }
    // End of input. Empty input yields empty data, not an error.
    if (n == 0) return data;
    data.insert(data.end(), buf, buf + n);
  }
}

[[nodiscard]] std::expected<void, Failure> write_signature(int fd, std::string_view text) {
  if (auto written = sys::write_all(fd, text); !written) {
    return std::unexpected(
        fmt::format("failed to write signature: {}", sys::os_error_text(written.error())));
  }
  return {};
}

// The working directory as text (invalid UTF-8 replaced), or empty when it cannot be had.
std::string current_directory() {
  // getcwd with a null buffer and size 0 allocates the string, which is released with free below;
  // on failure repo_path becomes empty.
  char* raw = ::getcwd(nullptr, 0);
  if (!raw) return {};
  std::string path = base::utf8_lossy(base::as_bytes(raw));
  std::free(raw);
  return path;
}

// hex_encode's letters a to f are upper-cased and digits are left alone; 20 fingerprint bytes give
// 40 characters.
std::string upper_hex(base::ByteView bytes) {
  std::string text = base::hex_encode(bytes);
  std::transform(text.begin(), text.end(), text.begin(), [](char c) {
    return c >= 'a' && c <= 'f' ? static_cast<char>(c - 'a' + 'A') : c;
  });
  return text;
}

// A commit gives its committer time and a tag its tagger time. Any other payload kind gives
// nullopt, and the caller falls back to now.
[[nodiscard]] std::optional<std::uint32_t> payload_time(const GitPayload& payload) {
  if (const auto* commit = std::get_if<payload::Commit>(&payload)) return commit->committer_time;
  if (const auto* tag = std::get_if<payload::Tag>(&payload)) return tag->tagger_time;
  return std::nullopt;
}

// Errors from shutdown and close are ignored; the response has already been read by the time this
// runs.
void close_socket(protocol::UnixSocket& socket) {
  std::error_code ignored;
  socket.shutdown(protocol::UnixSocket::shutdown_both, ignored);
  socket.close(ignored);
}

}  // namespace

// The checks run in order (fingerprint, hash, key), and only the first failure is reported. The
// fingerprint must decode to exactly 20 bytes, which is 40 hex digits after trimming.
std::expected<SigningPlan, std::string> plan_git_signing(const GitShimConfig& config,
                                                         base::ByteView data,
                                                         const std::string& repo_path,
                                                         std::uint32_t now) {
  SigningPlan plan;
  const std::optional<Bytes> fingerprint =
      base::hex_decode(base::trim_unicode_white_space(config.fingerprint));
  if (!fingerprint || fingerprint->size() != plan.params.fingerprint.size())
    return std::unexpected(fmt::format("invalid fingerprint {} (need 40 hex chars)",
                                       base::debug_quote(config.fingerprint)));
  std::copy(fingerprint->begin(), fingerprint->end(), plan.params.fingerprint.begin());

  const std::optional<HashAlgo> hash = parse_hash_algo(config.hash_algo);
  if (!hash)
    return std::unexpected(
        fmt::format("unsupported hash_algo {}", base::debug_quote(config.hash_algo)));
  plan.params.hash = *hash;

  // The trimmed base64 text is kept as-is and sent to the daemon as the required key's public
  // material.
  const std::string_view key_text = base::trim_unicode_white_space(config.pubkey_ed25519);
  const auto key = base::base64_decode(key_text);
  if (!key || key->size() != plan.key.size())
    return std::unexpected(std::string("invalid pubkey_ed25519 (need 32 bytes base64)"));
  std::copy(key->begin(), key->end(), plan.key.begin());

  const GitPayload payload = inspect_git_payload(data);
  plan.params.creation_time = payload_time(payload).value_or(now);
  // This runs after the fingerprint, hash and creation time are set, since all three go into the
  // hashed part the digest covers.
  plan.digest = signature_digest(plan.params, data);
  plan.fingerprint_text = upper_hex(plan.params.fingerprint);

  const std::string& shown_key = config.label ? *config.label : plan.fingerprint_text;
  ApprovalText text = approval_text_for_payload(payload, shown_key);

  protocol::ApprovalRequest& request = plan.request;
  request.request_id = protocol::new_request_id();
  request.category = protocol::RequestCategory::RemoteSign;
  request.title = std::move(text.title);
  request.body = std::move(text.body);
  request.timeout_secs = config.timeout_secs;
  // Auto-approval is allowed unless the configuration always requires approval.
  request.allow_auto_approve = !config.always_require_approval;
  request.challenge = protocol::new_challenge();
  request.intent = signing_intent_for_payload(payload, plan.fingerprint_text, repo_path, data);
  request.required_key_ref = protocol::RequiredKeyRef{
      .algorithm = protocol::KeyAlgorithm::Ed25519,
      .public_material = protocol::material::Raw{std::string(key_text)},
      .hint = config.label,
  };
  // The phone receives the digest itself, base64-encoded; its Ed25519 signature is over those
  // digest bytes.
  request.sign_payload = protocol::SignPayload{
      .data = base::base64_encode(plan.digest),
      .payload_type = "openpgp-digest",
      .display_hash = "",
  };
  return plan;
}

bool verify_returned_signature(const Ed25519PublicKey& key, base::ByteView digest,
                               const Ed25519Signature& signature) {
  return crypto::ed25519_verify_rfc8032(key, digest, signature);
}

// TimedOut and Denied fail at once. Approved must carry an Ed25519 signature whose hex decodes to
// exactly 64 bytes and verifies against the configured key and this digest.
std::expected<Ed25519Signature, std::string> signature_from_response(
    const protocol::ApprovalResponse& response, const Ed25519PublicKey& key,
    base::ByteView digest) {
  switch (response.decision) {
    case protocol::Decision::TimedOut:
      return std::unexpected(std::string("signing request timed out"));
    case protocol::Decision::Denied:
      return std::unexpected(std::string("signing denied"));
    case protocol::Decision::Approved:
      break;
  }
  const auto& returned = response.signature;
  if (!returned || returned->algorithm != protocol::KeyAlgorithm::Ed25519)
    return std::unexpected(std::string("approved but no usable Ed25519 signature returned"));
  const std::optional<Bytes> raw = base::hex_decode(returned->sig_hex);
  Ed25519Signature signature{};
  if (!raw || raw->size() != signature.size())
    return std::unexpected(std::string("returned signature was not 64 bytes"));
  std::copy(raw->begin(), raw->end(), signature.begin());
  if (!verify_returned_signature(key, digest, signature))
    return std::unexpected(
        std::string("returned signature did not verify against the key and digest"));
  return signature;
}

// Negative counts give 0. Counts past 2^32 - 1 wrap through the unsigned cast.
std::uint32_t unix_time_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  if (seconds < 0) return 0;
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(seconds));
}

asio::awaitable<std::expected<void, std::string>> run_git_signing(
    GitShimConfig config, std::optional<std::int32_t> status_fd, SigningStreams streams) {
  // All input is read before the plan is built, because the plan's digest covers the whole data.
  KARVEL_CO_TRY_ASSIGN(const Bytes data, read_all(streams.in_fd));
  KARVEL_CO_TRY_ASSIGN(SigningPlan plan,
                       plan_git_signing(config, data, current_directory(), unix_time_now()));

  // The path is copied because connect takes it by move, and the original is still needed for the
  // error message.
  std::string socket_path = config.karveld_socket;
  auto socket = co_await protocol::connect(std::move(socket_path));
  if (!socket)
    co_return std::unexpected(fmt::format("cannot reach karveld at {}: {}", config.karveld_socket,
                                          socket.error().message()));
  auto response = co_await protocol::submit_request(*socket, std::move(plan.request));
  // The socket is closed right after the exchange, whether the response succeeded or not.
  close_socket(*socket);
  if (!response)
    co_return std::unexpected(
        fmt::format("karveld request failed: {}", response.error().message()));

  KARVEL_CO_TRY_ASSIGN(const Ed25519Signature signature,
                       signature_from_response(*response, plan.key, plan.digest));
  // Built whole before its first byte goes out, so a failure before here leaves stdout empty.
  const std::string armored = armored_signature(plan.params, data, signature);
  KARVEL_CO_TRY(write_signature(streams.out_fd, armored));
  // Reached only after the whole signature was written, so a failed write never produces a status
  // line.
  write_sig_created(status_fd, hash_algo_id(plan.params.hash), plan.params.creation_time,
                    plan.fingerprint_text);
  co_return std::expected<void, std::string>{};
}

}  // namespace karvel::git_gpg
