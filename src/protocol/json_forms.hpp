#pragma once
// The JSON forms of the protocol records, derived from their descriptions (records.hpp) by
// base/json_fields.hpp: JSON values (the signed-decision check hashes the value of an
// ApprovalResponse), the indented texts that karvel-cli prints, the reader of a key's public
// material as the daemon's database stores it, and the one-line text form of a
// DecisionSource.
//
// Records become objects with their fields in declared order; absent optional fields are
// null (ApprovalResponse::signature alone is left out); UUIDs are 36-character lower-case
// texts; times are RFC 3339 texts ending in "Z"; unit variants are their names;
// DecisionSource struct variants are {"Name": {fields}}; SignatureIntent and
// KeyPublicMaterial are objects whose first member is "kind". None of these can fail.

#include <cassert>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.hpp"
#include "base/json_fields.hpp"
#include "base/json_parse.hpp"
#include "protocol/harness.hpp"
#include "protocol/records.hpp"

namespace karvel::protocol {

// The JSON value of a record, unit enumeration or tagged union of the protocol.
template <class T>
requires base::DescribedRecord<T> || base::DescribedVariant<T> || base::DescribedEnum<T>
    base::JsonValue to_json_value(const T& value) {
  auto json = base::to_json_value(value);
  assert(json);  // only a path that is not UTF-8 fails, and no protocol record holds a path
  return std::move(*json);
}

// Indented JSON text (two spaces per level), without a final line break.
std::string write_local_inbox_json(const LocalInbox& inbox);
std::string write_host_info_json(const ApprovalHostInfo& info);
std::string write_harness_approval_json(const HarnessApproval& approval);

// Reads a KeyPublicMaterial from JSON text: an object tagged by "kind" (anywhere among its
// members) or an array whose first element is the variant name. Fails with the reader's
// message and position, e.g. "missing field `kind` at line 1 column 2" or
// "unknown variant `Rsa`, expected one of `SshFingerprint`, `EvmAddress`,
// `X509SpkiSha256`, `Raw` at line 1 column 13"; JsonError::to_string() gives that text.
[[nodiscard]] base::JsonResult<KeyPublicMaterial> read_key_public_material_json(
    std::string_view text);

// One line: "CliOverride", "Device { device_id: \"d1\" }",
// "NotificationButton { backend: \"apns\", device_token: None }",
// "Cancelled { by: ClientDisconnect }".
std::string format_decision_source(const DecisionSource& source);

}  // namespace karvel::protocol
