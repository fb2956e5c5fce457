// Feeds arbitrary bytes to karvel-git-gpg's reading of what git asked to sign. Besides not
// crashing:
// - data that is not UTF-8 is opaque, and a commit or tag holds only what the data held;
// - the approval request built from it (title, body, intent) encodes, since a request the
//   encoder refuses would leave git without a signature;
// - a committer or tagger time is the decimal number the line carried.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "apps/karvel-git-gpg/git_payload.hpp"
#include "base/utf8.hpp"
#include "protocol/encode.hpp"
#include "protocol/records.hpp"

namespace {

using namespace karvel;
using namespace karvel::git_gpg;

void require(bool ok) {
  if (!ok) std::abort();
}

// The text appears in the data (a header value or a piece of the message).
void require_inside(std::string_view piece, std::string_view text) {
  require(piece.empty() || text.find(piece) != std::string_view::npos);
}

void check_timestamp(std::string_view text) {
  const auto value = parse_signature_timestamp(text);
  if (!value) return;
  // The value's digits stand in the text, after leading zeros and an optional "+".
  require(text.find(std::to_string(*value)) != std::string_view::npos || *value == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const base::ByteView bytes(data, size);
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const GitPayload payload = inspect_git_payload(bytes);
  if (!base::is_utf8(bytes)) require(std::holds_alternative<payload::Opaque>(payload));
  if (const auto* commit = std::get_if<payload::Commit>(&payload)) {
    require(text.starts_with("tree "));
    require_inside(commit->tree, text);
    for (const std::string& parent : commit->parents) require_inside(parent, text);
    require_inside(commit->summary, text);
    require_inside(commit->body, text);
  } else if (const auto* tag = std::get_if<payload::Tag>(&payload)) {
    require(text.starts_with("object "));
    require_inside(tag->object, text);
    require_inside(tag->tag, text);
    require(text.ends_with(tag->message));
  }

  const std::string key_text = "1234 5678 KEY";
  const ApprovalText shown = approval_text_for_payload(payload, key_text);
  protocol::ApprovalRequest request;
  request.category = protocol::RequestCategory::RemoteSign;
  request.title = shown.title;
  request.body = shown.body;
  request.challenge = "challenge";
  request.intent = signing_intent_for_payload(payload, key_text, "/repo", bytes);
  require(protocol::encode_approval_request(request).has_value());

  check_timestamp(text);
  return 0;
}
