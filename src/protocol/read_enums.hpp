#pragma once
// Readers of the protocol's unit-only enumerations and of the optional values whose inner
// readers live beside them. An enumeration accepts its variant's name (text or bytes), its
// index (unsigned integer), or a one-entry map from either to nil.

#include <optional>
#include <string>

#include "base/time.hpp"
#include "msgpack/reader.hpp"
#include "protocol/records.hpp"

namespace karvel::protocol {

// Each reads one variant; errors as read_unit_variant (msgpack_record.hpp) words them.
msgpack::DecodeResult<Decision> read_decision(msgpack::MsgpackReader& r);
msgpack::DecodeResult<ErrorCode> read_error_code(msgpack::MsgpackReader& r);
msgpack::DecodeResult<KeyAlgorithm> read_key_algorithm(msgpack::MsgpackReader& r);
msgpack::DecodeResult<PolicyAction> read_policy_action(msgpack::MsgpackReader& r);
msgpack::DecodeResult<SessionState> read_session_state(msgpack::MsgpackReader& r);
msgpack::DecodeResult<CancellationBy> read_cancellation_by(msgpack::MsgpackReader& r);
msgpack::DecodeResult<RequestCategory> read_request_category(msgpack::MsgpackReader& r);

// nil gives nullopt; anything else is read by read_msgpack_string.
msgpack::DecodeResult<std::optional<std::string>> decode_optional_text(msgpack::MsgpackReader& r);
// nil gives nullopt; anything else is read by read_decision.
msgpack::DecodeResult<std::optional<Decision>> decode_optional_decision(msgpack::MsgpackReader& r);
// nil gives nullopt; anything else is read by read_msgpack_datetime.
msgpack::DecodeResult<std::optional<base::UtcTime>> decode_optional_time(msgpack::MsgpackReader& r);

}  // namespace karvel::protocol
