#pragma once
// What git asked to have signed: a commit, an annotated tag, or anything else, read only to
// describe it to the operator. Inspection never refuses data.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "protocol/records.hpp"

namespace karvel::git_gpg {

namespace payload {

struct Commit {
  std::string tree;
  std::vector<std::string> parents;  // in header order
  std::string summary;               // first line of the message
  std::string body;                  // the rest of the message
  std::optional<std::uint32_t> committer_time;
  bool operator==(const Commit&) const = default;
};

struct Tag {
  std::string object;
  std::string tag;      // the tag's name
  std::string message;  // exactly as written, final line feed included
  std::optional<std::uint32_t> tagger_time;
  bool operator==(const Tag&) const = default;
};

struct Opaque {
  bool operator==(const Opaque&) const = default;
};

}  // namespace payload

using GitPayload = std::variant<payload::Commit, payload::Tag, payload::Opaque>;

// Classifies the data: a commit when the first header line starts "tree ", a tag when it
// starts "object ", else (and for data that is not UTF-8) Opaque.
GitPayload inspect_git_payload(base::ByteView data);

// The seconds field of a committer or tagger line after its keyword: the second-to-last
// white-space-separated piece, an optional "+" and decimal digits up to 4294967295.
[[nodiscard]] std::optional<std::uint32_t> parse_signature_timestamp(std::string_view text);

// The approval request's intent: GitCommit (data as commit_hash_preimage_b64), GitTag, or
// Generic for opaque data.
protocol::SignatureIntent signing_intent_for_payload(const GitPayload& payload,
                                                     std::string_view fingerprint_text,
                                                     std::string_view repo_path,
                                                     base::ByteView data);

struct ApprovalText {
  std::string title;
  std::string body;
};

// The approval request's title and body, naming the key by key_text.
ApprovalText approval_text_for_payload(const GitPayload& payload, std::string_view key_text);

}  // namespace karvel::git_gpg
