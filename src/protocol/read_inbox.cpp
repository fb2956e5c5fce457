/*
 * Decodes the local inbox from MessagePack. read_local_inbox reads three fields through a record
 * table. Its sessions field goes to read_pending_sessions, and each session in turn reaches
 * read_notify_attempts, read_context_map and the intent and key readers of the other protocol
 * files. Every table lists its fields in the declared order of the matching records.hpp struct,
 * because the array form is matched by position. read_list accepts an array or a byte string and
 * caps what it reserves, and read_context_map checks each JSON value against the reader's depth
 * budget before keeping it.
 */
#include "protocol/read_inbox.hpp"

#include <algorithm>

#include "base/try.hpp"
#include "msgpack/record.hpp"
#include "protocol/read_decision_source.hpp"
#include "protocol/read_enums.hpp"
#include "protocol/read_intent.hpp"
#include "protocol/read_keyref.hpp"

namespace karvel::protocol {

using msgpack::DecodeError;
using msgpack::DecodeResult;
using msgpack::MsgpackReader;
using msgpack::Presence;
using msgpack::read_json_value;
using msgpack::read_msgpack_bool;
using msgpack::read_msgpack_datetime;
using msgpack::read_msgpack_string;
using msgpack::read_msgpack_u32;
using msgpack::read_msgpack_uuid;
using msgpack::read_record;
using msgpack::RecordSpec;
using msgpack::refuse;
using msgpack::set_member;
using msgpack::take_head;
using msgpack::ValueKind;
namespace {

// The most a list reserves before its elements are there.
constexpr std::size_t k_reserve_cap_bytes = std::size_t{1} << 20;

// Containers nested in a JSON value, counting the value itself (0 for a scalar), walked
// without recursion; stops counting once `limit` is reached.
std::size_t json_depth(const JsonValue& root, std::size_t limit) {
  // The walk keeps (value, depth) pairs on an explicit stack, so a deeply nested value cannot
  // exhaust the call stack. Here depth is the number of containers that enclose the entry.
  std::vector<std::pair<const JsonValue*, std::size_t>> pending{{&root, 0}};
  std::size_t deepest = 0;
  while (!pending.empty()) {
    auto [value, depth] = pending.back();
    pending.pop_back();
    // Scalars add no depth and have no children to push.
    if (!value->is_structured()) continue;
    // A container at depth d makes the count at least d + 1. For [[1]], the outer array gives 1,
    // the inner array gives 2 and the scalar is skipped, so the result is 2.
    deepest = std::max(deepest, depth + 1);
    // Returning as soon as the limit is met bounds the work on a very deep value; the caller only
    // compares the result with that same limit.
    if (deepest >= limit) return deepest;
    // Only the maximum matters, so the order in which children are pushed and then popped
    // last-first has no effect on the result.
    for (const auto& child : *value) pending.emplace_back(&child, depth + 1);
  }
  return deepest;
}

// This is the number of elements to reserve: the announced count, but at most as many T as fit in
// k_reserve_cap_bytes. With a 64-byte T that is 16384 elements, however large count is.
template <class T>
std::size_t capped_reserve(std::uint64_t count) {
  return static_cast<std::size_t>(std::min<std::uint64_t>(count, k_reserve_cap_bytes / sizeof(T)));
}

// A list of records: an array of them, or a byte string whose bytes are handed to the
// element reader one by one as unsigned integers.
template <class T, DecodeResult<T> (*Read)(MsgpackReader&)>
DecodeResult<std::vector<T>> read_list(MsgpackReader& r) {
  // The header gives the kind, and with it either the announced element count of an array or the
  // bytes of a byte string.
  KARVEL_TRY_ASSIGN(auto head, take_head(r));
  std::vector<T> out;
  if (head.kind == ValueKind::Array) {
    // enter comes before the first element and leave after the last, bracketing the nested level.
    // A failure from enter or from any element returns at once.
    KARVEL_TRY(r.enter());
    // Because the reservation is capped, a huge announced count costs nothing beyond normal vector
    // growth until elements actually decode.
    out.reserve(capped_reserve<T>(head.count));
    for (std::uint32_t i = 0; i < head.count; ++i) {
      KARVEL_TRY_ASSIGN(auto item, Read(r));
      out.push_back(std::move(item));
    }
    r.leave();
    return out;
  }
  if (head.kind == ValueKind::Bin) {
    out.reserve(capped_reserve<T>(head.bytes.size()));
    // Each byte is presented to Read as a single element through feed_element, so the same element
    // reader serves both forms.
    for (std::uint8_t byte : head.bytes) {
      r.feed_element(byte);
      auto item = Read(r);
      // take_element runs before the error check, so the fed byte is withdrawn whether or not Read
      // succeeded.
      r.take_element();
      if (!item) return std::unexpected(std::move(item).error());
      out.push_back(std::move(*item));
    }
    return out;
  }
  // Maps, strings, numbers, nil and every other kind that is neither Array nor Bin end up here.
  return std::unexpected(refuse(r, head, "a sequence"));
}

using Attempt = NotifyAttempt;
// The rows follow the order of NotifyAttempt::describe. The two optional texts may be missing from
// a map but still take a place in the array form, matching their InSequence::required.
constexpr RecordSpec<Attempt, 5> k_notify_attempt{
    "struct NotifyAttempt",
    {{
        {"backend", set_member<&Attempt::backend, read_msgpack_string>},
        {"attempted_at", set_member<&Attempt::attempted_at, read_msgpack_datetime>},
        {"success", set_member<&Attempt::success, read_msgpack_bool>},
        {"message_id", set_member<&Attempt::message_id, decode_optional_text>, Presence::Optional},
        {"error", set_member<&Attempt::error, decode_optional_text>, Presence::Optional},
    }}};

using Session = PendingSession;
// These eighteen rows follow PendingSession::describe, so inserting or moving a row shifts every
// later field in the array form. The five Presence::Optional rows must still stand in an array.
// Only sign_payload, which is Presence::Trailing, may be cut off, so arrays of 17 and 18 elements
// both read.
constexpr RecordSpec<Session, 18> k_pending_session{
    "struct PendingSession",
    {{
        {"request_id", set_member<&Session::request_id, read_msgpack_uuid>},
        {"category", set_member<&Session::category, read_request_category>},
        {"title", set_member<&Session::title, read_msgpack_string>},
        {"body", set_member<&Session::body, read_msgpack_string>},
        {"context", set_member<&Session::context, read_context_map>},
        {"challenge", set_member<&Session::challenge, read_msgpack_string>},
        {"requester_pid", set_member<&Session::requester_pid, read_msgpack_u32>},
        {"requester_uid", set_member<&Session::requester_uid, read_msgpack_u32>},
        {"state", set_member<&Session::state, read_session_state>},
        {"created_at", set_member<&Session::created_at, read_msgpack_datetime>},
        {"expires_at", set_member<&Session::expires_at, read_msgpack_datetime>},
        {"decided_at", set_member<&Session::decided_at, decode_optional_time>, Presence::Optional},
        {"decision", set_member<&Session::decision, decode_optional_decision>, Presence::Optional},
        {"decision_source", set_member<&Session::decision_source, decode_optional_decision_source>,
         Presence::Optional},
        {"notify_attempts", set_member<&Session::notify_attempts, read_notify_attempts>},
        {"intent", set_member<&Session::intent, decode_optional_intent>, Presence::Optional},
        {"required_key_ref",
         set_member<&Session::required_key_ref, decode_optional_required_key_ref>,
         Presence::Optional},
        {"sign_payload", set_member<&Session::sign_payload, decode_optional_sign_payload>,
         Presence::Trailing},
    }}};

// None of the three rows carries a Presence mark. sessions goes through read_pending_sessions and
// its capped list reading.
constexpr RecordSpec<LocalInbox, 3> k_local_inbox{
    "struct LocalInbox",
    {{
        {"host_key_ed25519", set_member<&LocalInbox::host_key_ed25519, read_msgpack_string>},
        {"host_petname", set_member<&LocalInbox::host_petname, read_msgpack_string>},
        {"sessions", set_member<&LocalInbox::sessions, read_pending_sessions>},
    }}};

}  // namespace

// This is the entry point for a whole inbox payload; everything below it is reached through the
// tables.
DecodeResult<LocalInbox> read_local_inbox(MsgpackReader& r) {
  return read_record(r, k_local_inbox);
}
DecodeResult<PendingSession> read_pending_session(MsgpackReader& r) {
  return read_record(r, k_pending_session);
}
DecodeResult<NotifyAttempt> read_notify_attempt(MsgpackReader& r) {
  return read_record(r, k_notify_attempt);
}

// The element readers are bound as template arguments, so read_list calls them directly rather
// than through a stored pointer.
DecodeResult<std::vector<PendingSession>> read_pending_sessions(MsgpackReader& r) {
  return read_list<PendingSession, read_pending_session>(r);
}
DecodeResult<std::vector<NotifyAttempt>> read_notify_attempts(MsgpackReader& r) {
  return read_list<NotifyAttempt, read_notify_attempt>(r);
}

// out is a std::map, so entries end up sorted by key whatever their order on the wire.
DecodeResult<Context> read_context_map(MsgpackReader& r) {
  KARVEL_TRY_ASSIGN(auto head, take_head(r));
  // The kind is checked before enter, so a value that is not a map is refused without opening a
  // nested level.
  if (head.kind != ValueKind::Map) return std::unexpected(refuse(r, head, "a map"));
  KARVEL_TRY(r.enter());
  Context out;
  for (std::uint32_t i = 0; i < head.count; ++i) {
    // Each entry is a text key followed by its value, and they are read in that order.
    KARVEL_TRY_ASSIGN(auto key, read_msgpack_string(r));
    KARVEL_TRY_ASSIGN(auto value, read_json_value(r));
    // A raw JSON text inside the value is parsed without the depth budget; hold it to the
    // budget that MessagePack nesting would have had, so no consumer meets a deeper value.
    if (json_depth(value, r.depth_budget()) >= r.depth_budget())
      return std::unexpected(DecodeError::too_deep());
    out.insert_or_assign(std::move(key), std::move(value));
  }
  // leave is reached only after every entry has decoded and passed the depth check.
  r.leave();
  return out;
}

}  // namespace karvel::protocol
