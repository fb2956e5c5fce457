/*
 * Turns configured OpenSSH public-key lines into phone-held Ed25519 keys. parse_remote_key_line
 * splits the line into words and requires the type word ssh-ed25519. It then decodes the base64
 * blob and checks that the blob names the same type and carries a 32-byte curve point with nothing
 * after it, before choosing a label. parse_remote_keys runs it on each entry and stops at the
 * first refusal. RemoteKeyError::message renders that refusal as text.
 */
#include "sshagent/remote_key.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/base64.hpp"
#include "base/utf8.hpp"
#include "base/value_text.hpp"
#include "crypto/ed25519.hpp"
#include "sshagent/config.hpp"
#include "sshagent/wire_reader.hpp"

namespace karvel::sshagent {
namespace {

// Words of s split at runs of Unicode white space.
std::vector<std::string_view> split_words(std::string_view s) {
  std::vector<std::string_view> words;
  // npos means no word is open; any other value is the byte offset where the current word began.
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < s.size();) {
    // A byte that is not valid UTF-8 is a word character on its own.
    const base::Utf8Unit unit = base::decode_one(s, i);
    const std::size_t len = unit.length;
    const bool space = unit.valid && base::is_unicode_white_space(unit.code_point);
    if (space && start != std::string_view::npos) {
      words.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  // A word that runs to the end of the text has no trailing space to close it, so it is pushed
  // here.
  if (start != std::string_view::npos) words.push_back(s.substr(start));
  return words;
}

std::unexpected<RemoteKeyError> fail(RemoteKeyError::Kind kind, std::string first = {},
                                     std::string second = {}) {
  return std::unexpected(RemoteKeyError{kind, std::move(first), std::move(second)});
}

}  // namespace

std::string RemoteKeyError::message() const {
  switch (kind) {
    case Kind::Empty:
      return "remote key pubkey line is empty";
    case Kind::MissingBase64:
      return fmt::format("remote key pubkey line is missing the base64 field: {}",
                         base::debug_quote(first));
    case Kind::BadBase64:
      return fmt::format("remote key pubkey base64 did not decode: {}", first);
    case Kind::MalformedBlob:
      return "remote key pubkey blob is malformed (truncated or bad length prefix)";
    case Kind::Unsupported:
      return fmt::format(
          "remote key type {} is not supported; karvel-ssh-agent's remote-signing MVP is "
          "Ed25519-only",
          base::debug_quote(first));
    case Kind::TypeMismatch:
      return fmt::format("remote key type field {} does not match the blob's own embedded type {}",
                         base::debug_quote(first), base::debug_quote(second));
  }
  return "remote key pubkey line is invalid";
}

std::expected<RemoteKey, RemoteKeyError> parse_remote_key_line(const RemoteKeyConfig& config) {
  using Kind = RemoteKeyError::Kind;
  const auto words = split_words(config.pubkey);
  if (words.empty()) return fail(Kind::Empty);
  // A lone word such as "ssh-ed25519" has no base64 field; the whole line goes into the error for
  // its message.
  if (words.size() == 1) return fail(Kind::MissingBase64, config.pubkey);
  std::string comment;
  // Words from the third on form the comment, rejoined by single spaces: "ssh-ed25519 AAAA my
  // laptop" gives the comment "my laptop".
  for (std::size_t i = 2; i < words.size(); ++i) {
    if (i > 2) comment += ' ';
    comment += words[i];
  }
  // The type word is checked before any decoding, so an unsupported key is reported as Unsupported
  // even when its base64 is also bad.
  if (words[0] != k_ssh_ed25519) return fail(Kind::Unsupported, std::string(words[0]));

  auto blob = base::base64_decode(words[1]);
  if (!blob) return fail(Kind::BadBase64, blob.error().message());

  WireReader in(*blob);
  auto embedded = in.string();
  if (!embedded) return fail(Kind::MalformedBlob);
  if (base::as_chars(*embedded) != k_ssh_ed25519)
    return fail(Kind::TypeMismatch, std::string(words[0]), base::utf8_lossy(*embedded));
  auto key = in.string();
  // The key must be exactly 32 bytes, be the blob's last field and decode to a curve point; each
  // failure is reported as MalformedBlob.
  if (!key || key->size() != 32 || !in.at_end() || !crypto::is_ed25519_point(*key))
    return fail(Kind::MalformedBlob);

  RemoteKey out;
  out.fingerprint = ssh_fingerprint(*blob);
  // Label priority: a non-empty configured label, then the line's comment, then the fingerprint,
  // so the label is never empty.
  if (config.label && !config.label->empty()) {
    out.label = *config.label;
  } else if (!comment.empty()) {
    out.label = std::move(comment);
  } else {
    out.label = out.fingerprint;
  }
  std::ranges::copy(*key, out.public_key.begin());
  out.key_blob = std::move(*blob);
  return out;
}

std::expected<std::vector<RemoteKey>, RemoteKeyError> parse_remote_keys(
    const std::vector<RemoteKeyConfig>& configs) {
  std::vector<RemoteKey> out;
  out.reserve(configs.size());
  for (const auto& c : configs) {
    auto key = parse_remote_key_line(c);
    if (!key) return std::unexpected(std::move(key).error());
    out.push_back(std::move(*key));
  }
  return out;
}

}  // namespace karvel::sshagent
