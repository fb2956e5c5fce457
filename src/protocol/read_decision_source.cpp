/*
 * Reads a DecisionSource from MessagePack. A map marker leads to read_map_form, which reads the
 * variant identifier, then nil for a unit variant or the variant's fields through a RecordSpec
 * table. Any other marker is held back so read_variant_identifier can re-read it as a bare name or
 * index, which is accepted only for a unit variant.
 */
#include "protocol/read_decision_source.hpp"

#include "base/try.hpp"
#include "msgpack/record.hpp"
#include "protocol/read_enums.hpp"

namespace karvel::protocol {

using base::ValueDescription;
using msgpack::DecodeError;
using msgpack::DecodeResult;
using msgpack::invalid_type;
using msgpack::is_map_marker;
using msgpack::MsgpackReader;
using msgpack::Presence;
using msgpack::read_map_count;
using msgpack::read_msgpack_string;
using msgpack::read_optional;
using msgpack::read_record;
using msgpack::read_variant_identifier;
using msgpack::RecordSpec;
using msgpack::set_member;

namespace {

using namespace source;

// Each table pairs a field name with the setter that reads it; only device_token is marked
// Presence::Optional.
constexpr RecordSpec<NotificationButton, 2> k_notification_button{
    "struct variant DecisionSource::NotificationButton",
    {{{"backend", set_member<&NotificationButton::backend, read_msgpack_string>},
      {"device_token", set_member<&NotificationButton::device_token, decode_optional_text>,
       Presence::Optional}}}};
constexpr RecordSpec<PolicyAutoApprove, 1> k_policy_auto_approve{
    "struct variant DecisionSource::PolicyAutoApprove",
    {{{"rule_id", set_member<&PolicyAutoApprove::rule_id, read_msgpack_string>}}}};
constexpr RecordSpec<PolicyAutoDeny, 1> k_policy_auto_deny{
    "struct variant DecisionSource::PolicyAutoDeny",
    {{{"rule_id", set_member<&PolicyAutoDeny::rule_id, read_msgpack_string>}}}};
constexpr RecordSpec<Device, 1> k_device{
    "struct variant DecisionSource::Device",
    {{{"device_id", set_member<&Device::device_id, read_msgpack_string>}}}};
constexpr RecordSpec<Cancelled, 1> k_cancelled{
    "struct variant DecisionSource::Cancelled",
    {{{"by", set_member<&Cancelled::by, read_cancellation_by>}}}};

// The unit variant at index, or nullopt for a struct variant.
std::optional<DecisionSource> unit_variant(std::size_t index) {
  // Indexes follow k_decision_source_variants: 3, 4, 5 and 8 are unit variants, and 0, 1, 2, 6 and
  // 7 carry fields.
  switch (index) {
    case 3:
      return CliOverride{};
    case 4:
      return Timeout{};
    case 5:
      return NotifyFailed{};
    case 8:
      return NoSuchKey{};
    default:
      return std::nullopt;
  }
}

template <class T, std::size_t N>
DecodeResult<DecisionSource> struct_variant(MsgpackReader& r, const RecordSpec<T, N>& table) {
  KARVEL_TRY_ASSIGN(auto v, read_record(r, table));
  return DecisionSource(std::move(v));
}

// The entry of a one-entry map: the variant identifier, then the variant's value.
DecodeResult<DecisionSource> read_map_form(MsgpackReader& r) {
  KARVEL_TRY_ASSIGN(auto index, read_variant_identifier(r, k_decision_source_variants));
  if (auto unit = unit_variant(index)) {
    KARVEL_TRY_ASSIGN(auto m, r.take_marker());
    // 0xc0 is MessagePack nil: a unit variant in map form must map to nil, and any other marker
    // fails as WrongMarker.
    if (m != 0xc0) return std::unexpected(DecodeError::wrong_marker(m));
    return *unit;
  }
  switch (index) {
    case 0:
      return struct_variant(r, k_notification_button);
    case 1:
      return struct_variant(r, k_policy_auto_approve);
    case 2:
      return struct_variant(r, k_policy_auto_deny);
    case 6:
      return struct_variant(r, k_device);
    default:
      // With the unit indexes returned above, index 7 is the one that reaches this branch.
      return struct_variant(r, k_cancelled);  // 7
  }
}

}  // namespace

DecodeResult<DecisionSource> read_decision_source(MsgpackReader& r) {
  // A value from take_element is rejected as an unsigned integer of the wrong type before any
  // marker is taken.
  if (auto e = r.take_element())
    return std::unexpected(invalid_type(ValueDescription::unsigned_int(*e), "enum DecisionSource"));
  KARVEL_TRY_ASSIGN(auto m, r.take_marker());
  if (is_map_marker(m)) {
    KARVEL_TRY_ASSIGN(auto count, read_map_count(r, m));
    // The map must hold exactly one entry: a two-entry map fails as wrong length 2.
    if (count != 1) return std::unexpected(DecodeError::wrong_length(count));
    return read_map_form(r);
  }
  // The marker is put back so the identifier reader sees the whole name or index.
  r.hold_marker(m);
  KARVEL_TRY_ASSIGN(auto index, read_variant_identifier(r, k_decision_source_variants));
  if (auto unit = unit_variant(index)) return *unit;
  // A struct variant named bare has no fields to read, so it fails as a unit variant where a
  // struct variant was expected.
  return std::unexpected(invalid_type(ValueDescription::unit_variant(), "struct variant"));
}

DecodeResult<std::optional<DecisionSource>> decode_optional_decision_source(MsgpackReader& r) {
  return read_optional<read_decision_source>(r);
}

}  // namespace karvel::protocol
