/*
 * Reads what git asks to have signed only to describe it. inspect_git_payload splits the text at
 * its first blank line into header and message, header_lines cuts the header into lines, and the
 * first line picks read_commit, read_tag or Opaque. signing_intent_for_payload and
 * approval_text_for_payload then turn the chosen variant into the approval request's intent and
 * its title and body, and opaque data gets the same title and body in both. Nothing here rejects
 * data: header lines that match no keyword are ignored.
 */
#include "apps/karvel-git-gpg/git_payload.hpp"

#include <fmt/format.h>

#include <charconv>

#include "base/base64.hpp"
#include "base/utf8.hpp"

namespace karvel::git_gpg {
namespace {

constexpr std::string_view k_opaque_title = "Sign OpenPGP data";

// The header lines: split at line feeds, one carriage return before each removed, text after
// the last line feed a last line; an empty header has none.
std::vector<std::string_view> header_lines(std::string_view header) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < header.size()) {
    const std::size_t end = header.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(header.substr(start));
      break;
    }
    std::string_view line = header.substr(start, end - start);
    // Only lines ended by a line feed lose a carriage return. For example "a\r\nb\r" gives "a" and
    // "b\r".
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// The value after "keyword " at the very start of line, trimmed; nullopt when absent.
[[nodiscard]] std::optional<std::string_view> keyword_value(std::string_view line,
                                                            std::string_view keyword) {
  // A space must follow the keyword directly and the line must be longer than the keyword. So
  // "tree" alone or "treex 1" give nullopt, while "parent abc" gives "abc".
  if (line.size() <= keyword.size() || !line.starts_with(keyword) || line[keyword.size()] != ' ')
    return std::nullopt;
  return base::trim_unicode_white_space(line.substr(keyword.size() + 1));
}

// The raw rest after "keyword " (not trimmed), for the time parser.
[[nodiscard]] std::optional<std::string_view> keyword_rest(std::string_view line,
                                                           std::string_view keyword) {
  if (line.size() <= keyword.size() || !line.starts_with(keyword) || line[keyword.size()] != ' ')
    return std::nullopt;
  return line.substr(keyword.size() + 1);
}

payload::Commit read_commit(const std::vector<std::string_view>& lines, std::string_view message) {
  payload::Commit commit;
  for (std::string_view line : lines) {
    if (auto v = keyword_value(line, "tree")) {
      // A later tree line replaces an earlier one, and each parent line is appended in header
      // order. The committer rest stays untrimmed because parse_signature_timestamp splits the
      // white space itself.
      commit.tree = std::string(*v);
    } else if (auto p = keyword_value(line, "parent")) {
      commit.parents.emplace_back(*p);
    } else if (auto c = keyword_rest(line, "committer")) {
      commit.committer_time = parse_signature_timestamp(*c);
    }
  }
  // One final line feed is dropped before the split. So "Fix\n" gives summary "Fix" and an empty
  // body, and "Fix\n\nMore\n" gives summary "Fix" and body "More".
  if (message.ends_with('\n')) message.remove_suffix(1);
  const std::size_t feed = message.find('\n');
  if (feed == std::string_view::npos) {
    commit.summary = std::string(message);
    return commit;
  }
  commit.summary = std::string(message.substr(0, feed));
  std::string_view body = message.substr(feed + 1);
  // Only one blank line between summary and body is removed; any further ones stay at the start of
  // the body.
  if (body.starts_with('\n')) body.remove_prefix(1);
  commit.body = std::string(body);
  return commit;
}

payload::Tag read_tag(const std::vector<std::string_view>& lines, std::string_view message) {
  payload::Tag tag;
  for (std::string_view line : lines) {
    if (auto o = keyword_value(line, "object")) {
      tag.object = std::string(*o);
    } else if (auto t = keyword_value(line, "tag")) {
      tag.tag = std::string(*t);
    } else if (auto r = keyword_rest(line, "tagger")) {
      tag.tagger_time = parse_signature_timestamp(*r);
    }
  }
  // Unlike a commit message, the tag message is kept whole, final line feed included.
  tag.message = std::string(message);
  return tag;
}

std::string opaque_body(std::string_view key_text) {
  return fmt::format("Key: {}\nPurpose: OpenPGP detached signature", key_text);
}

}  // namespace

GitPayload inspect_git_payload(base::ByteView data) {
  if (!base::is_utf8(data)) return payload::Opaque{};
  const std::string_view text = base::as_chars(data);
  // Only the first "\n\n" splits. Without one, the whole text is header and the message is empty.
  const std::size_t split = text.find("\n\n");
  const std::string_view header = split == std::string_view::npos ? text : text.substr(0, split);
  const std::string_view message =
      split == std::string_view::npos ? std::string_view{} : text.substr(split + 2);
  const std::vector<std::string_view> lines = header_lines(header);
  // Empty data gives no header lines and so is Opaque. Only the first line decides the kind; later
  // lines only fill members.
  if (lines.empty()) return payload::Opaque{};
  if (lines.front().starts_with("tree ")) return read_commit(lines, message);
  if (lines.front().starts_with("object ")) return read_tag(lines, message);
  return payload::Opaque{};
}

std::optional<std::uint32_t> parse_signature_timestamp(std::string_view text) {
  // For example "Ann <a> 1700000000 +0100" splits into four pieces, and the second-to-last,
  // "1700000000", is the seconds. A line with no zone field therefore reads its name piece and
  // gives nullopt.
  const std::vector<std::string_view> pieces = base::split_unicode_white_space(text);
  if (pieces.size() < 2) return std::nullopt;
  std::string_view seconds = pieces[pieces.size() - 2];
  if (seconds.starts_with('+')) seconds.remove_prefix(1);
  if (seconds.empty()) return std::nullopt;
  // Checking the digits first keeps from_chars from accepting a numeric prefix. A value past
  // 4294967295 makes from_chars fail, which also gives nullopt.
  for (char c : seconds) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(seconds.data(), seconds.data() + seconds.size(), value);
  if (ec != std::errc{} || end != seconds.data() + seconds.size()) return std::nullopt;
  return value;
}

protocol::SignatureIntent signing_intent_for_payload(const GitPayload& payload,
                                                     std::string_view fingerprint_text,
                                                     std::string_view repo_path,
                                                     base::ByteView data) {
  if (const auto* commit = std::get_if<payload::Commit>(&payload)) {
    // Only the commit intent carries the data itself, base64-encoded whole. The branch and
    // changed_files members are left empty.
    return protocol::intent::GitCommit{
        .key_fingerprint = std::string(fingerprint_text),
        .repo_path = std::string(repo_path),
        .branch = std::nullopt,
        .commit_summary = commit->summary,
        .commit_body = commit->body,
        .commit_hash_preimage_b64 = base::base64_encode(data),
        .parents = commit->parents,
        .changed_files = {},
    };
  }
  if (const auto* tag = std::get_if<payload::Tag>(&payload)) {
    return protocol::intent::GitTag{
        .key_fingerprint = std::string(fingerprint_text),
        .repo_path = std::string(repo_path),
        .tag_name = tag->tag,
        .tag_message = tag->message,
        .target_commit = tag->object,
    };
  }
  // Opaque data gets the same title and body that approval_text_for_payload gives it, naming the
  // key by fingerprint_text.
  return protocol::intent::Generic{.title = std::string(k_opaque_title),
                                   .body = opaque_body(fingerprint_text)};
}

ApprovalText approval_text_for_payload(const GitPayload& payload, std::string_view key_text) {
  if (const auto* commit = std::get_if<payload::Commit>(&payload))
    return {"Sign git commit", fmt::format("Key: {}\nCommit: {}", key_text, commit->summary)};
  if (const auto* tag = std::get_if<payload::Tag>(&payload))
    return {"Sign git tag", fmt::format("Key: {}\nTag: {}", key_text, tag->tag)};
  return {std::string(k_opaque_title), opaque_body(key_text)};
}

}  // namespace karvel::git_gpg
