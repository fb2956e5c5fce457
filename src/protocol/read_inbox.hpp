#pragma once
// Readers of the local inbox (frame type 0x34): the inbox, its pending sessions and their
// notification attempts, the two lists, and a session's context map.
//
// The records follow the record rules of msgpack_record.hpp (keys that name no field are
// skipped). Counts announced by the payload never size an up-front reservation beyond
// 1 MiB, so a list announcing billions of entries fails at the first missing byte.

#include <vector>

#include "msgpack/reader.hpp"
#include "protocol/records.hpp"

namespace karvel::protocol {

// host_key_ed25519, host_petname, sessions.
msgpack::DecodeResult<LocalInbox> read_local_inbox(msgpack::MsgpackReader& r);
// The 18 fields of a pending session; the array form may stop before sign_payload.
msgpack::DecodeResult<PendingSession> read_pending_session(msgpack::MsgpackReader& r);
// backend, attempted_at, success, message_id, error.
msgpack::DecodeResult<NotifyAttempt> read_notify_attempt(msgpack::MsgpackReader& r);

// An array of sessions (or a byte string, read as a sequence of integers, which only an
// empty one survives); anything else fails with expectation "a sequence".
msgpack::DecodeResult<std::vector<PendingSession>> read_pending_sessions(msgpack::MsgpackReader& r);
// The same for notification attempts.
msgpack::DecodeResult<std::vector<NotifyAttempt>> read_notify_attempts(msgpack::MsgpackReader& r);

// A map from text keys to JSON values; a repeated key keeps its later value. Anything else
// fails with expectation "a map".
msgpack::DecodeResult<Context> read_context_map(msgpack::MsgpackReader& r);

}  // namespace karvel::protocol
