#pragma once
// Readers of the protocol's unit-only enumerations and of the optional values whose inner
// readers live beside them. An enumeration accepts its variant's name (text or bytes), its
// index (unsigned integer), or a one-entry map from either to nil.

#include <optional>
#include <string>

#include "base/time.hpp"
#include "protocol/msgpack_reader.hpp"
#include "protocol/records.hpp"

namespace karvel::protocol {

// Each reads one variant; errors as read_unit_variant (msgpack_record.hpp) words them.
DecodeResult<Decision> read_decision(MsgpackReader& r);
DecodeResult<ErrorCode> read_error_code(MsgpackReader& r);
DecodeResult<KeyAlgorithm> read_key_algorithm(MsgpackReader& r);
DecodeResult<PolicyAction> read_policy_action(MsgpackReader& r);
DecodeResult<SessionState> read_session_state(MsgpackReader& r);
DecodeResult<CancellationBy> read_cancellation_by(MsgpackReader& r);
DecodeResult<RequestCategory> read_request_category(MsgpackReader& r);

// nil gives nullopt; anything else is read by read_msgpack_string.
DecodeResult<std::optional<std::string>> decode_optional_text(MsgpackReader& r);
// nil gives nullopt; anything else is read by read_decision.
DecodeResult<std::optional<Decision>> decode_optional_decision(MsgpackReader& r);
// nil gives nullopt; anything else is read by read_msgpack_datetime.
DecodeResult<std::optional<base::UtcTime>> decode_optional_time(MsgpackReader& r);

}  // namespace karvel::protocol
