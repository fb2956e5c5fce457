#include "sshagent/remote_key.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/utf8.hpp"
#include "crypto/ed25519.hpp"
#include "sshagent/config.hpp"
#include "sshagent/debug_text.hpp"
#include "sshagent/wire_reader.hpp"

namespace karvel::sshagent {
namespace {

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Decodes one UTF-8 sequence at i (the text came from a valid document; a stray byte is
// taken as itself) and reports its length.
char32_t code_point_at(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]) & 0x3f; };
  if (b0 >= 0xf0 && i + 3 < s.size()) {
    len = 4;
    return (char32_t(b0 & 0x07) << 18) | (char32_t(cont(1)) << 12) | (char32_t(cont(2)) << 6) |
           cont(3);
  }
  if (b0 >= 0xe0 && i + 2 < s.size()) {
    len = 3;
    return (char32_t(b0 & 0x0f) << 12) | (char32_t(cont(1)) << 6) | cont(2);
  }
  if (b0 >= 0xc0 && i + 1 < s.size()) {
    len = 2;
    return (char32_t(b0 & 0x1f) << 6) | cont(1);
  }
  len = 1;
  return b0;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// Words of s split at runs of Unicode white space.
std::vector<std::string_view> split_words(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 1;
    const bool space = is_unicode_space(code_point_at(s, i, len));
    if (space && start != std::string_view::npos) {
      words.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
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
                         debug_quote(first));
    case Kind::BadBase64:
      return fmt::format("remote key pubkey base64 did not decode: {}", first);
    case Kind::MalformedBlob:
      return "remote key pubkey blob is malformed (truncated or bad length prefix)";
    case Kind::Unsupported:
      return fmt::format(
          "remote key type {} is not supported; karvel-ssh-agent's remote-signing MVP is "
          "Ed25519-only",
          debug_quote(first));
    case Kind::TypeMismatch:
      return fmt::format("remote key type field {} does not match the blob's own embedded type {}",
                         debug_quote(first), debug_quote(second));
  }
  return "remote key pubkey line is invalid";
}

std::expected<Bytes, std::string> decode_base64_strict(std::string_view text, bool padded) {
  // Symbols first: anything outside the alphabet, or '=' where padding may not stand.
  std::size_t symbols = text.size();
  if (padded) {
    while (symbols > 0 && text.size() - symbols < 2 && text[symbols - 1] == '=') --symbols;
  }
  for (std::size_t i = 0; i < symbols; ++i) {
    if (base64_value(text[i]) < 0) {
      if (text[i] == '=') return std::unexpected(std::string("Invalid padding"));
      return std::unexpected(
          fmt::format("Invalid symbol {}, offset {}.", static_cast<unsigned char>(text[i]), i));
    }
  }
  if (symbols % 4 == 1) return std::unexpected(std::string("Invalid input length"));
  const std::size_t pad = text.size() - symbols;
  if (padded && (text.size() % 4 != 0 || (pad > 0 && symbols % 4 == 0)))
    return std::unexpected(std::string("Invalid padding"));

  Bytes out;
  out.reserve(symbols * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    acc = (acc << 6) | static_cast<std::uint32_t>(base64_value(text[i]));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // The bits left over after the last whole byte must be zero.
  if (acc != 0)
    return std::unexpected(fmt::format("Invalid last symbol {}, offset {}.",
                                       static_cast<unsigned char>(text[symbols - 1]), symbols - 1));
  return out;
}

std::expected<RemoteKey, RemoteKeyError> parse_remote_key_line(const RemoteKeyConfig& config) {
  using Kind = RemoteKeyError::Kind;
  const auto words = split_words(config.pubkey);
  if (words.empty()) return fail(Kind::Empty);
  if (words.size() == 1) return fail(Kind::MissingBase64, config.pubkey);
  std::string comment;
  for (std::size_t i = 2; i < words.size(); ++i) {
    if (i > 2) comment += ' ';
    comment += words[i];
  }
  if (words[0] != k_ssh_ed25519) return fail(Kind::Unsupported, std::string(words[0]));

  auto blob = decode_base64_strict(words[1], true);
  if (!blob) return fail(Kind::BadBase64, std::move(blob).error());

  std::size_t cursor = 0;
  auto embedded = read_ssh_string(*blob, cursor);
  if (!embedded) return fail(Kind::MalformedBlob);
  if (base::as_chars(*embedded) != k_ssh_ed25519)
    return fail(Kind::TypeMismatch, std::string(words[0]), base::utf8_lossy(*embedded));
  auto key = read_ssh_string(*blob, cursor);
  if (!key || key->size() != 32 || cursor != blob->size() || !crypto::is_ed25519_point(*key))
    return fail(Kind::MalformedBlob);

  RemoteKey out;
  out.fingerprint = ssh_fingerprint(*blob);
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
