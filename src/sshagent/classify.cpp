/*
 * Decides what signed data is and words it for the operator. classify_sign_data tries an SSHSIG
 * preimage first, then an SSH userauth request, then falls back to raw data, and each describe_*
 * helper yields title, body, payload type and intent together. asserted_destination_context
 * reports, without verifying, the claims a userauth request makes. agentauth_presentation words
 * the sudo broker challenge, and proxy_local_user reads this process's USER for the SshAuth
 * intent.
 */
#include "sshagent/classify.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "base/base64.hpp"
#include "base/hex.hpp"
#include "base/utf8.hpp"
#include "crypto/sha.hpp"

namespace karvel::sshagent {
namespace {

// The hex text of a SHA-256 digest, used for the session id and the asserted host key so their raw
// bytes never reach the text.
std::string hex_sha256(ByteView bytes) {
  return base::hex_encode(crypto::sha256(bytes));
}

SignDescription describe_sshsig(ByteView data, const SshsigPreimage& sig,
                                std::string_view key_text) {
  // The namespace and hash algorithm are raw bytes from the signed data; the lossy conversion
  // keeps the body valid UTF-8 whatever they hold.
  const std::string ns = base::utf8_lossy(sig.namespace_);
  const std::string hash = base::utf8_lossy(sig.hash_algorithm);
  SignDescription out;
  out.payload_type = k_payload_sshsig_preimage;
  // Only the exact namespace "git" is a commit; "Git" or "git-tag" are some other use.
  if (base::as_chars(sig.namespace_) == "git") {
    out.title = "Sign git commit (SSHSIG)";
    out.body = fmt::format(
        "Key: {}\nNamespace: git\nHash algorithm: {}\n"
        "(repo/commit details are not visible at the SSH agent layer)",
        key_text, hash);
    protocol::intent::GitCommit commit;
    commit.key_fingerprint = std::string(key_text);
    // The whole preimage, not only a hash from it, is carried base64-encoded in the intent.
    commit.commit_hash_preimage_b64 = base::base64_encode(data);
    out.intent = std::move(commit);
    return out;
  }
  out.title = fmt::format("Sign SSHSIG data (namespace: {})", ns);
  out.body = fmt::format("Key: {}\nNamespace: {}\nHash algorithm: {}", key_text, ns, hash);
  // Non-commit uses carry a Generic intent that repeats the title and body.
  out.intent = protocol::intent::Generic{out.title, out.body};
  return out;
}

SignDescription describe_login(const UserauthRequest& login, std::string_view key_text,
                               const std::optional<std::string>& hint,
                               std::string_view local_user) {
  // A hint that is set but empty counts as no hint, both for the body line and for the intent's
  // host, which becomes empty.
  const bool has_hint = hint && !hint->empty();
  const std::string host_line =
      has_hint ? fmt::format("Remote host: {} (configured hint; destination not verified)", *hint)
               : std::string("(remote host is not visible at the SSH agent layer)");
  SignDescription out;
  out.title = "SSH authentication request";
  out.body = fmt::format(
      "Key: {}\nRemote user: {}\n{}\nSSH session hash: {}\nUserauth form: {} (destination not "
      "verified)",
      key_text, login.user, host_line, hex_sha256(login.session_id),
      login.host_key ? "hostbound" : "publickey");
  out.payload_type = k_payload_ssh_auth_challenge;
  out.intent = protocol::intent::SshAuth{std::string(key_text), has_hint ? *hint : std::string(),
                                         login.user, std::string(local_user)};
  return out;
}

SignDescription describe_raw(std::string_view key_text) {
  SignDescription out;
  out.title = "Sign SSH data";
  out.body = fmt::format("Key: {}\nPurpose: raw data signing", key_text);
  out.payload_type = k_payload_ssh_raw;
  out.intent = protocol::intent::Generic{out.title, out.body};
  return out;
}

}  // namespace

std::string proxy_local_user() {
  // Reads this process's own environment; an unset USER and one that is not valid UTF-8 both give
  // an empty string.
  const char* user = std::getenv("USER");
  if (user == nullptr) return {};
  std::string_view text(user);
  return base::is_utf8(base::as_bytes(text)) ? std::string(text) : std::string();
}

SignDescription classify_sign_data(ByteView data, std::string_view key_text,
                                   const std::optional<std::string>& remote_host_hint,
                                   std::string_view local_user) {
  // An SSHSIG preimage wins over a login request; a broken preimage is tried as a login.
  if (auto sig = parse_sshsig_preimage(data)) return describe_sshsig(data, *sig, key_text);
  // A failed preimage parse falls through to here, and data matching neither reading ends up
  // described as raw.
  if (auto login = parse_userauth_request(data))
    return describe_login(*login, key_text, remote_host_hint, local_user);
  return describe_raw(key_text);
}

SignDescription classify_sign_data(ByteView data, std::string_view key_text,
                                   const std::optional<std::string>& remote_host_hint) {
  return classify_sign_data(data, key_text, remote_host_hint, proxy_local_user());
}

protocol::Context asserted_destination_context(ByteView data) {
  protocol::Context out;
  auto login = parse_userauth_request(data);
  // Data that is not a login request gives the empty map.
  if (!login) return out;
  out.insert_or_assign("ssh_remote_user", base::JsonValue(login->user));
  out.insert_or_assign("ssh_session_hash", base::JsonValue(hex_sha256(login->session_id)));
  out.insert_or_assign("ssh_destination_verified", base::JsonValue(false));
  // Only the host-bound form carries a host key, which is hashed like the session id.
  if (login->host_key)
    out.insert_or_assign("ssh_asserted_host_key_hash",
                         base::JsonValue(hex_sha256(*login->host_key)));
  return out;
}

Presentation agentauth_presentation(const std::optional<std::string>& remote_host_hint,
                                    std::string_view key_text, std::string_view data_hash) {
  Presentation out;
  // The title falls back to "configured remote" and the body to "unknown" when no hint is set; a
  // hint that is set but empty is printed as empty.
  out.title =
      fmt::format("Remote sudo authorization @ {}",
                  remote_host_hint ? std::string_view(*remote_host_hint) : "configured remote");
  out.body = fmt::format(
      "Approve one native sudo broker key challenge.\n"
      "Remote host: {} (configured hint; not independently verified)\n"
      "Key: {}\n"
      "Challenge hash: {}\n"
      "This agent challenge does not carry the sudo command. Approval proves key use; remote PAM "
      "and sudo decide the elevation and timestamp policy.",
      remote_host_hint ? std::string_view(*remote_host_hint) : "unknown", key_text, data_hash);
  return out;
}

}  // namespace karvel::sshagent
