/*
 * Reads records, enumeration variants, lists and text-keyed maps from a MessagePack Reader,
 * dispatching on the head or marker taken from the input. Identifiers are matched against a name
 * list by exact comparison or taken as positions, and the callers' callbacks receive the chosen
 * index with the reader positioned at its value. Arrays and maps are bracketed by r.enter() and
 * r.leave(); the byte-string forms instead hand each byte through feed_element and take_element.
 * The enumeration readers take the raw marker and, for a bare identifier, return it with
 * hold_marker so the identifier reader sees it again.
 */
#include "msgpack/record.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/try.hpp"
#include "base/utf8.hpp"

namespace karvel::msgpack {

namespace {

// All bits set, so it can never equal a position within a names span; it is the "no such field"
// answer of find_name and identify_tolerant.
constexpr std::size_t k_no_field = static_cast<std::size_t>(-1);

// Linear search by exact byte comparison. If a name is listed twice, the first position wins.
std::size_t find_name(std::span<const std::string_view> names, std::string_view name) {
  auto it = std::find(names.begin(), names.end(), name);
  return it == names.end() ? k_no_field : static_cast<std::size_t>(it - names.begin());
}

// The field a map key names, or k_no_field; keys of other kinds fail.
[[nodiscard]] DecodeResult<std::size_t> identify_tolerant(Reader& r,
                                                          std::span<const std::string_view> names) {
  KARVEL_TRY_ASSIGN(auto h, take_head(r));
  switch (h.kind) {
    case ValueKind::str:
    case ValueKind::bin:
      // Text and bytes keys are compared the same way, so a bin key holding the bytes of "id"
      // names field "id".
      return find_name(names, base::as_chars(h.bytes));  // invalid UTF-8 matches nothing
    case ValueKind::unsigned_:
      // Unlike read_identifier, an out-of-range position is an unknown key to be skipped, not an
      // error: with 3 names, key 5 gives k_no_field.
      return h.unsigned_value < names.size() ? h.unsigned_value : k_no_field;
    default:
      return std::unexpected(refuse(r, h, "field identifier"));
  }
}

// The identifier rules shared by variant names and strictly read field names.
[[nodiscard]] DecodeResult<std::size_t> read_identifier(Reader& r,
                                                        std::span<const std::string_view> names,
                                                        bool fields) {
  // Only the error differs between fields and variants; matching is the same for both.
  auto unknown = [&](std::string_view name) {
    return fields ? unknown_field_error(name, names) : unknown_variant_error(name, names);
  };
  KARVEL_TRY_ASSIGN(auto h, take_head(r));
  switch (h.kind) {
    case ValueKind::str: {
      KARVEL_TRY_ASSIGN(auto text, head_text(h));  // not UTF-8: matches no name, so BadUtf8
      auto i = find_name(names, text);
      if (i == k_no_field) return std::unexpected(unknown(text));
      return i;
    }
    case ValueKind::bin: {
      auto i = find_name(names, base::as_chars(h.bytes));
      // Bytes need not be UTF-8, so the name in the message is a lossy conversion rather than a
      // failure of its own.
      if (i == k_no_field) return std::unexpected(unknown(base::utf8_lossy(h.bytes)));
      return i;
    }
    case ValueKind::unsigned_:
      // With 3 names, index 3 fails with "field index 0 <= i < 3" (or "variant index").
      if (h.unsigned_value >= names.size())
        return std::unexpected(invalid_value(
            h.description(),
            fmt::format("{} index 0 <= i < {}", fields ? "field" : "variant", names.size())));
      return static_cast<std::size_t>(h.unsigned_value);
    default:
      return std::unexpected(refuse(r, h, fields ? "field identifier" : "variant identifier"));
  }
}

[[nodiscard]] DecodeResult<void> read_map_form(Reader& r, const RecordLayout& layout,
                                               std::uint32_t count, FieldCallback read_field,
                                               void* ctx) {
  KARVEL_TRY(r.enter());
  // One bit per field index, so field indices must stay below 64; shifting by 64 or more is
  // undefined.
  std::uint64_t seen = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::size_t index = k_no_field;
    if (layout.refuse_unknown_keys) {
      KARVEL_TRY_ASSIGN(index, read_field_identifier(r, layout.names));
    } else {
      KARVEL_TRY_ASSIGN(index, identify_tolerant(r, layout.names));
    }
    // The unknown key's value is skipped so that the next read starts at the following key.
    if (index == k_no_field) {
      KARVEL_TRY(skip_msgpack_value(r));
      continue;
    }
    std::uint64_t bit = std::uint64_t{1} << index;
    // The duplicate check runs before read_field, so the callback is called at most once per
    // field.
    if (seen & bit) return std::unexpected(duplicate_field(layout.names[index]));
    seen |= bit;
    KARVEL_TRY(read_field(ctx, index, r));
  }
  // Checked in declared order after every entry is read, so the first absent required field is
  // reported. Example: names {a, b}, presence {required, optional}, map {b: 1} fails with "missing
  // field `a`".
  for (std::size_t f = 0; f < layout.names.size(); ++f)
    if (!(seen & (std::uint64_t{1} << f)) && layout.presence[f] == Presence::required)
      return std::unexpected(missing_field(layout.names[f]));
  r.leave();
  return {};
}

[[nodiscard]] DecodeResult<void> read_array_form(Reader& r, const RecordLayout& layout,
                                                 std::uint32_t count, FieldCallback read_field,
                                                 void* ctx) {
  const std::size_t n = layout.names.size();
  KARVEL_TRY(r.enter());
  // Fields are read positionally; a short array may stop only where the first missing position is
  // trailing. With 3 fields and 2 elements: presence[2] trailing reads fields 0 and 1 and stops;
  // presence[2] optional fails with invalid length 2.
  for (std::size_t p = 0; p < n; ++p) {
    if (p == count) {
      if (layout.presence[p] == Presence::trailing) break;
      return std::unexpected(invalid_length_error(p, base::with_count(layout.name.text(), n)));
    }
    KARVEL_TRY(read_field(ctx, p, r));
  }
  // Checked only after all n fields are read, so surplus elements fail even though the fields
  // themselves were read.
  if (count > n) return std::unexpected(DecodeError::wrong_length(n));
  r.leave();
  return {};
}

[[nodiscard]] DecodeResult<void> read_bytes_form(Reader& r, const RecordLayout& layout,
                                                 base::ByteView bytes, FieldCallback read_field,
                                                 void* ctx) {
  const std::size_t n = layout.names.size();
  // No enter/leave here: the bytes are already in memory and nothing nested is read from the
  // input.
  for (std::size_t p = 0; p < n; ++p) {
    if (p == bytes.size()) {
      if (layout.presence[p] == Presence::trailing) break;
      return std::unexpected(invalid_length_error(p, base::with_count(layout.name.text(), n)));
    }
    r.feed_element(bytes[p]);
    auto res = read_field(ctx, p, r);
    // The element is taken before the result is checked, so the fed byte never leaks into whatever
    // the reader reads next.
    r.take_element();  // a reader that fails early may leave it unread
    KARVEL_TRY(res);
  }
  return {};
}

}  // namespace

DecodeResult<void> read_record_fields(Reader& r, const RecordLayout& layout,
                                      FieldCallback read_field, void* ctx) {
  // The form is chosen by the kind of the head alone; the layout decides nothing until the entries
  // are read.
  KARVEL_TRY_ASSIGN(auto h, take_head(r));
  switch (h.kind) {
    case ValueKind::map:
      return read_map_form(r, layout, h.count, read_field, ctx);
    case ValueKind::array:
      return read_array_form(r, layout, h.count, read_field, ctx);
    case ValueKind::bin:
      return read_bytes_form(r, layout, h.bytes, read_field, ctx);
    default:
      return std::unexpected(refuse(r, h, layout.name.text()));
  }
}

std::string RecordName::text() const {
  // Example: kind "struct", owner empty, name "Point" gives "struct Point".
  if (owner.empty()) return fmt::format("{} {}", kind, name);
  return fmt::format("{} {}::{}", kind, owner, name);
}

DecodeResult<void> read_sequence(Reader& r, void (*reserve)(void* ctx, std::uint64_t n),
                                 DecodeResult<void> (*read_element)(void* ctx, Reader& r),
                                 void* ctx) {
  KARVEL_TRY_ASSIGN(auto head, take_head(r));
  if (head.kind == ValueKind::array) {
    KARVEL_TRY(r.enter());
    // reserve gets the announced count before any element is read; for a byte string it is the
    // byte count.
    reserve(ctx, head.count);
    for (std::uint32_t i = 0; i < head.count; ++i) KARVEL_TRY(read_element(ctx, r));
    r.leave();
    return {};
  }
  if (head.kind == ValueKind::bin) {
    reserve(ctx, head.bytes.size());
    for (std::uint8_t byte : head.bytes) {
      r.feed_element(byte);
      auto item = read_element(ctx, r);
      r.take_element();
      KARVEL_TRY(item);
    }
    return {};
  }
  return std::unexpected(refuse(r, head, "a sequence"));
}

DecodeResult<void> read_text_map(
    Reader& r, DecodeResult<void> (*read_entry)(void* ctx, std::string key, Reader& r), void* ctx) {
  KARVEL_TRY_ASSIGN(auto head, take_head(r));
  if (head.kind != ValueKind::map) return std::unexpected(refuse(r, head, "a map"));
  KARVEL_TRY(r.enter());
  for (std::uint32_t i = 0; i < head.count; ++i) {
    // Each key must be a string; read_entry receives it by value and reads the value that follows.
    KARVEL_TRY_ASSIGN(auto key, read_msgpack_string(r));
    KARVEL_TRY(read_entry(ctx, std::move(key), r));
  }
  r.leave();
  return {};
}

DecodeResult<void> read_externally_tagged(Reader& r, std::string_view enum_name,
                                          std::span<const std::string_view> names,
                                          std::span<const bool> unit, FieldCallback read_variant,
                                          void* ctx) {
  // A pending element means a byte of a byte string is being read as this enumeration, which an
  // integer cannot be.
  if (auto e = r.take_element())
    return std::unexpected(
        invalid_type(base::ValueDescription::unsigned_int(*e), fmt::format("enum {}", enum_name)));
  KARVEL_TRY_ASSIGN(auto m, r.take_marker());
  if (is_map_marker(m)) {
    KARVEL_TRY_ASSIGN(auto count, read_map_count(r, m));
    // An externally tagged map must hold exactly one entry, the variant; an empty map fails too.
    if (count != 1) return std::unexpected(DecodeError::wrong_length(count));
    KARVEL_TRY_ASSIGN(auto index, read_variant_identifier(r, names));
    // A unit variant in map form must map to nil, consumed here, so read_variant finds nothing
    // left to read.
    if (unit[index]) {
      KARVEL_TRY_ASSIGN(auto value, r.take_marker());
      if (value != 0xc0) return std::unexpected(DecodeError::wrong_marker(value));
    }
    return read_variant(ctx, index, r);
  }
  // Not a map: the marker is handed back so the identifier reader takes it as the head of a bare
  // name or index.
  r.hold_marker(m);
  KARVEL_TRY_ASSIGN(auto index, read_variant_identifier(r, names));
  if (!unit[index])
    return std::unexpected(invalid_type(base::ValueDescription::unit_variant(), "struct variant"));
  return read_variant(ctx, index, r);
}

DecodeResult<std::uint32_t> read_map_count(Reader& r, std::uint8_t marker) {
  // fixmap carries the count in its low nibble (0x83 gives 3); 0xde reads 2 count bytes, any other
  // marker 4. The caller must pass a map marker.
  if (marker >= 0x80 && marker <= 0x8f) return marker & 0x0fu;
  KARVEL_TRY_ASSIGN(auto n, r.read_be(marker == 0xde ? 2 : 4));
  return static_cast<std::uint32_t>(n);
}

DecodeResult<std::size_t> read_variant_identifier(Reader& r,
                                                  std::span<const std::string_view> names) {
  return read_identifier(r, names, false);
}

DecodeResult<std::size_t> read_field_identifier(Reader& r,
                                                std::span<const std::string_view> names) {
  return read_identifier(r, names, true);
}

DecodeResult<std::size_t> read_unit_variant(Reader& r, std::string_view enum_name,
                                            std::span<const std::string_view> names) {
  if (auto e = r.take_element())
    return std::unexpected(
        invalid_type(base::ValueDescription::unsigned_int(*e), fmt::format("enum {}", enum_name)));
  KARVEL_TRY_ASSIGN(auto m, r.take_marker());
  if (!is_map_marker(m)) {
    r.hold_marker(m);
    return read_variant_identifier(r, names);
  }
  // Unlike read_externally_tagged, there is no unit table: every variant is assumed to be a unit,
  // so the map value must always be nil.
  KARVEL_TRY_ASSIGN(auto count, read_map_count(r, m));
  if (count != 1) return std::unexpected(DecodeError::wrong_length(count));
  KARVEL_TRY_ASSIGN(auto index, read_variant_identifier(r, names));
  KARVEL_TRY_ASSIGN(auto value, r.take_marker());
  if (value != 0xc0) return std::unexpected(DecodeError::wrong_marker(value));
  return index;
}

}  // namespace karvel::msgpack
