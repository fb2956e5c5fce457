/*
 * Binds each unit enumeration to read_unit_enum with the type name used in error texts and its
 * variant-name table, whose order gives each variant's index; the decode_optional_* functions wrap
 * read_optional around an inner reader so nil reads as nullopt.
 */
#include "protocol/read_enums.hpp"

#include "msgpack/record.hpp"

namespace karvel::protocol {

using msgpack::DecodeResult;
using msgpack::MsgpackReader;
using msgpack::read_msgpack_datetime;
using msgpack::read_msgpack_string;
using msgpack::read_optional;
using msgpack::read_unit_enum;

DecodeResult<Decision> read_decision(MsgpackReader& r) {
  // The name table must list variants in Decision's declared order, since an index read from the
  // wire selects by position.
  return read_unit_enum<Decision>(r, "enum Decision", k_decision_variants);
}

DecodeResult<ErrorCode> read_error_code(MsgpackReader& r) {
  return read_unit_enum<ErrorCode>(r, "enum ErrorCode", k_error_code_variants);
}

DecodeResult<KeyAlgorithm> read_key_algorithm(MsgpackReader& r) {
  return read_unit_enum<KeyAlgorithm>(r, "enum KeyAlgorithm", k_key_algorithm_variants);
}

DecodeResult<PolicyAction> read_policy_action(MsgpackReader& r) {
  return read_unit_enum<PolicyAction>(r, "enum PolicyAction", k_policy_action_variants);
}

DecodeResult<SessionState> read_session_state(MsgpackReader& r) {
  return read_unit_enum<SessionState>(r, "enum SessionState", k_session_state_variants);
}

DecodeResult<CancellationBy> read_cancellation_by(MsgpackReader& r) {
  return read_unit_enum<CancellationBy>(r, "enum CancellationBy", k_cancellation_by_variants);
}

DecodeResult<RequestCategory> read_request_category(MsgpackReader& r) {
  return read_unit_enum<RequestCategory>(r, "enum RequestCategory", k_request_category_variants);
}

// The reader is a template argument, so this one function can serve as a field setter's reader, as
// device_token's does.
DecodeResult<std::optional<std::string>> decode_optional_text(MsgpackReader& r) {
  return read_optional<read_msgpack_string>(r);
}

DecodeResult<std::optional<Decision>> decode_optional_decision(MsgpackReader& r) {
  return read_optional<read_decision>(r);
}

DecodeResult<std::optional<base::UtcTime>> decode_optional_time(MsgpackReader& r) {
  return read_optional<read_msgpack_datetime>(r);
}

}  // namespace karvel::protocol
