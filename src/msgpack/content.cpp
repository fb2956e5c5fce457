/*
 * Reads one MessagePack value into a tree of Content, turns buffered content into strings, u64
 * values and JSON values, pulls the tag out of an internally tagged value, and hands a buffered
 * record's fields to a callback by a RecordLayout. read_msgpack_content takes a head and passes it
 * to read_content_from_head, which calls back into read_msgpack_content for each container entry.
 * Each container and extension is bracketed by r.enter() and r.leave(), so nesting spends the
 * reader's depth budget. read_tagged_content takes the outer head itself so that the tag entry can
 * be read as a variant identifier instead of being buffered; read_content_fields then walks the
 * rest that it buffered.
 */
#include "msgpack/content.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "base/try.hpp"
#include "base/utf8.hpp"

namespace karvel::msgpack {

using base::JsonObjectBuilder;
using base::ValueDescription;
using base::with_count;

using base::JsonValue;
using Kind = Content::Kind;

namespace {

// Room reserved up front for a container is capped (64 KiB, well under 1 MiB) whatever its
// count says; a longer container grows as its entries arrive.
constexpr std::size_t k_reserve_cap = (std::size_t{64} << 10) / sizeof(Content);

Kind unsigned_kind(std::uint8_t marker) {
  // The three named markers are MessagePack's uint 16, uint 32 and uint 64 (U16, U32, U64 in
  // marker_name's table). Every other unsigned head, including positive fixint and uint 8, becomes
  // u8.
  switch (marker) {
    case 0xcd:
      return Kind::u16;
    case 0xce:
      return Kind::u32;
    case 0xcf:
      return Kind::u64;
    default:
      return Kind::u8;  // positive fixint, uint 8, a fed byte
  }
}

Kind signed_kind(std::uint8_t marker) {
  // The three named markers are int 16, int 32 and int 64; any other signed head becomes i8.
  switch (marker) {
    case 0xd1:
      return Kind::i16;
    case 0xd2:
      return Kind::i32;
    case 0xd3:
      return Kind::i64;
    default:
      return Kind::i8;  // negative fixint, int 8
  }
}

}  // namespace

// Every integer width collapses to one unsigned or signed description built from the stored 64-bit
// value. f32 and f64 both describe float_value, which for f32 already holds the widened number.
ValueDescription Content::description() const {
  switch (kind) {
    case Kind::bool_:
      return ValueDescription::boolean_value(boolean);
    case Kind::u8:
    case Kind::u16:
    case Kind::u32:
    case Kind::u64:
      return ValueDescription::unsigned_int(unsigned_value);
    case Kind::i8:
    case Kind::i16:
    case Kind::i32:
    case Kind::i64:
      return ValueDescription::signed_int(signed_value);
    case Kind::f32:
    case Kind::f64:
      return ValueDescription::floating(float_value);
    case Kind::str:
      return ValueDescription::str(text());
    case Kind::bytes:
      return ValueDescription::bytes();
    case Kind::unit:
      return ValueDescription::unit();
    case Kind::seq:
      return ValueDescription::seq();
    case Kind::map:
      return ValueDescription::map();
    case Kind::wrapped:
      return ValueDescription::newtype_struct();
  }
  // Each enumerator returns inside the switch, so this line is reached only when kind holds a
  // value outside the enumeration.
  return ValueDescription::unit();
}

// Scalar, text and binary heads already carry their value, so only containers and extensions read
// anything more from r.
DecodeResult<Content> read_content_from_head(Reader& r, const Head& h) {
  Content c;
  switch (h.kind) {
    case ValueKind::nil:
      c.kind = Kind::unit;
      return c;
    case ValueKind::bool_:
      c.kind = Kind::bool_;
      c.boolean = h.boolean;
      return c;
    case ValueKind::unsigned_:
      c.kind = unsigned_kind(h.marker);
      c.unsigned_value = h.unsigned_value;
      return c;
    case ValueKind::signed_:
      c.kind = signed_kind(h.marker);
      c.signed_value = h.signed_value;
      return c;
    case ValueKind::float_:
      c.kind = h.marker == 0xca ? Kind::f32 : Kind::f64;
      c.float_value = h.float_value;
      return c;
    case ValueKind::str:
      // A text that is not UTF-8 is kept as bytes rather than rejected. read_content_string then
      // refuses it with "invalid value", while identify can still match it by its text.
      c.kind = base::is_utf8(h.bytes) ? Kind::str : Kind::bytes;
      c.bytes = h.bytes;
      return c;
    case ValueKind::bin:
      c.kind = Kind::bytes;
      c.bytes = h.bytes;
      return c;
    case ValueKind::array:
    case ValueKind::map: {
      // A map's entries are stored flat as key, value, key, value. A map head with count 3
      // therefore gives n = 6 items.
      const bool map = h.kind == ValueKind::map;
      c.kind = map ? Kind::map : Kind::seq;
      // enter spends one depth unit and fails when the budget is used up; the matching leave comes
      // only after every child has been read.
      KARVEL_TRY(r.enter());
      std::size_t n = map ? std::size_t{h.count} * 2 : h.count;
      // The reservation is capped by k_reserve_cap, so a large count announced in the input
      // allocates no more than about 64 KiB before the entries actually arrive. Beyond that,
      // push_back grows the vector.
      c.items.reserve(std::min(n, k_reserve_cap));
      for (std::size_t i = 0; i < n; ++i) {
        KARVEL_TRY_ASSIGN(auto item, read_msgpack_content(r));
        c.items.push_back(std::move(item));
      }
      r.leave();
      return c;
    }
    // An extension becomes wrapped → seq[i8 type, bytes data]. For example, an extension of type 5
    // with 4 data bytes becomes one wrapped item whose seq holds i8 5 and a 4-byte view.
    case ValueKind::ext: {
      KARVEL_TRY(r.enter());
      KARVEL_TRY_ASSIGN(auto body, read_ext_body(r, h));
      Content type;
      type.kind = Kind::i8;
      type.signed_value = body.first;
      Content data;
      data.kind = Kind::bytes;
      data.bytes = body.second;
      Content seq;
      seq.kind = Kind::seq;
      seq.items.push_back(std::move(type));
      seq.items.push_back(std::move(data));
      c.kind = Kind::wrapped;
      c.items.push_back(std::move(seq));
      r.leave();
      return c;
    }
  }
  // No shown ValueKind reaches this line; it would yield a unit Content.
  return c;
}

DecodeResult<Content> read_msgpack_content(Reader& r) {
  KARVEL_TRY_ASSIGN(auto h, take_head(r));
  return read_content_from_head(r, h);
}

// ---------------------------------------------------------------------------------------
// Leaf readers

DecodeResult<std::string> read_content_string(const Content& c) {
  // A str kind was checked for UTF-8 when it was buffered, so it is copied without a further
  // check.
  if (c.kind == Kind::str) return std::string(c.text());
  // Bytes come from bin markers or from texts that failed UTF-8. Only bytes that happen to be
  // valid UTF-8 are accepted as a string.
  if (c.kind == Kind::bytes) {
    if (!base::is_utf8(c.bytes))
      return std::unexpected(invalid_value(ValueDescription::bytes(), "a string"));
    return std::string(c.text());
  }
  return std::unexpected(invalid_type(c.description(), "a string"));
}

DecodeResult<std::uint64_t> read_content_u64(const Content& c) {
  // The width is not checked; any unsigned kind yields its stored value.
  if (c.is_unsigned()) return c.unsigned_value;
  if (c.is_signed()) {
    // Example: i8 5 gives 5, while i8 -1 fails as an invalid value with expectation "u64".
    if (c.signed_value < 0) return std::unexpected(invalid_value(c.description(), "u64"));
    return static_cast<std::uint64_t>(c.signed_value);
  }
  return std::unexpected(invalid_type(c.description(), "u64"));
}

DecodeResult<JsonValue> read_content_json_value(const Content& c) {
  switch (c.kind) {
    case Kind::bool_:
      return JsonValue(c.boolean);
    case Kind::u8:
    case Kind::u16:
    case Kind::u32:
    case Kind::u64:
      return JsonValue(c.unsigned_value);
    case Kind::i8:
    case Kind::i16:
    case Kind::i32:
    case Kind::i64:
      // A non-negative signed value is stored as unsigned JSON, so 5 read from an int 8 marker
      // gives the same JSON value as 5 read from uint 8.
      if (c.signed_value < 0) return JsonValue(c.signed_value);
      return JsonValue(static_cast<std::uint64_t>(c.signed_value));
    case Kind::f32:
    case Kind::f64:
      // JSON has no NaN or infinity, so non-finite floats become null.
      if (!std::isfinite(c.float_value)) return JsonValue(nullptr);
      return JsonValue(c.float_value);
    case Kind::str:
      return JsonValue(std::string(c.text()));
    case Kind::unit:
      return JsonValue(nullptr);
    case Kind::seq: {
      JsonValue out = JsonValue::array();
      for (const auto& item : c.items) {
        KARVEL_TRY_ASSIGN(auto v, read_content_json_value(item));
        out.push_back(std::move(v));
      }
      return out;
    }
    case Kind::map: {
      // An empty map gives an empty object without any key check.
      if (c.items.empty()) return JsonValue::object();
      const Content& first = c.items[0];
      // The first key must be a text. Later keys go through read_content_string, which also
      // accepts byte strings that hold UTF-8.
      if (first.kind != Kind::str)
        return std::unexpected(invalid_type(first.description(), "a string key"));
      JsonObjectBuilder object;
      // i + 1 < size walks the key and value pairs. Maps built by read_content_from_head always
      // hold an even number of items.
      for (std::size_t i = 0; i + 1 < c.items.size(); i += 2) {
        std::string key;
        if (i == 0) {
          key = std::string(first.text());
        } else {
          KARVEL_TRY_ASSIGN(key, read_content_string(c.items[i]));
        }
        KARVEL_TRY_ASSIGN(auto value, read_content_json_value(c.items[i + 1]));
        object.set(std::move(key), std::move(value));
      }
      return std::move(object).finish();
    }
    case Kind::bytes:
    // Byte strings and wrapped extensions have no JSON form and fall through to the invalid-type
    // error.
    case Kind::wrapped:
      break;
  }
  return std::unexpected(invalid_type(c.description(), "any valid JSON value"));
}

// ---------------------------------------------------------------------------------------
// Tagged values

DecodeResult<TaggedContent> read_tagged_content(Reader& r, std::string_view tag_key,
                                                std::string_view enum_name,
                                                std::span<const std::string_view> variants) {
  // The outer head is taken here rather than buffered whole, so that the tag's value can be read
  // straight from the input.
  KARVEL_TRY_ASSIGN(auto h, take_head(r));
  TaggedContent out;
  if (h.kind == ValueKind::map) {
    KARVEL_TRY(r.enter());
    out.rest.kind = Kind::map;
    out.rest.items.reserve(std::min(std::size_t{h.count} * 2, k_reserve_cap));
    bool found = false;
    for (std::uint32_t i = 0; i < h.count; ++i) {
      KARVEL_TRY_ASSIGN(auto key, take_head(r));
      // A key counts as the tag when its raw bytes equal tag_key, whether it is marked str or bin.
      if ((key.kind == ValueKind::str || key.kind == ValueKind::bin) &&
          base::as_chars(key.bytes) == tag_key) {
        // A second tag entry fails at once with "duplicate field".
        if (found) return std::unexpected(duplicate_field(tag_key));
        KARVEL_TRY_ASSIGN(out.variant, read_variant_identifier(r, variants));
        found = true;
        continue;
      }
      // Every other entry is buffered. Its key's head has already been taken, so it goes through
      // read_content_from_head.
      KARVEL_TRY_ASSIGN(auto key_content, read_content_from_head(r, key));
      KARVEL_TRY_ASSIGN(auto value, read_msgpack_content(r));
      out.rest.items.push_back(std::move(key_content));
      out.rest.items.push_back(std::move(value));
    }
    // The map has been read to its end; if no tag appeared it fails with "missing field".
    if (!found) return std::unexpected(missing_field(tag_key));
    r.leave();
    return out;
  }
  if (h.kind == ValueKind::array) {
    KARVEL_TRY(r.enter());
    // An empty array has no tag element, so it fails with "missing field".
    if (h.count == 0) return std::unexpected(missing_field(tag_key));
    KARVEL_TRY_ASSIGN(out.variant, read_variant_identifier(r, variants));
    out.rest.kind = Kind::seq;
    // The tag was the first element, so h.count - 1 elements remain. For example, [tag, a, b]
    // leaves a seq of 2.
    out.rest.items.reserve(std::min<std::size_t>(h.count - 1, k_reserve_cap));
    for (std::uint32_t i = 1; i < h.count; ++i) {
      KARVEL_TRY_ASSIGN(auto item, read_msgpack_content(r));
      out.rest.items.push_back(std::move(item));
    }
    r.leave();
    return out;
  }
  // Any head other than a map or an array is refused with the expectation "internally tagged enum
  // {enum_name}".
  return std::unexpected(refuse(r, h, fmt::format("internally tagged enum {}", enum_name)));
}

// ---------------------------------------------------------------------------------------
// Records from content

namespace {

// The largest size_t value, which cannot be a field index, so it marks a key that matches no
// field.
constexpr std::size_t k_unknown = static_cast<std::size_t>(-1);

// Texts and byte strings are matched by name. u8 and u64 keys are matched by position: with 3
// names, key 2 gives 2 and key 5 gives k_unknown. u16, u32, signed and all other kinds fail as an
// invalid field identifier.
[[nodiscard]] DecodeResult<std::size_t> identify(const Content& key,
                                                 std::span<const std::string_view> names) {
  switch (key.kind) {
    case Kind::str:
    case Kind::bytes: {
      auto it = std::find(names.begin(), names.end(), key.text());
      return it == names.end() ? k_unknown : static_cast<std::size_t>(it - names.begin());
    }
    case Kind::u8:
    case Kind::u64:
      return key.unsigned_value < names.size() ? key.unsigned_value : k_unknown;
    default:
      return std::unexpected(invalid_type(key.description(), "field identifier"));
  }
}

}  // namespace

DecodeResult<void> read_content_fields(const Content& c, const RecordLayout& layout,
                                       ContentFieldCallback read_field, void* ctx) {
  const std::size_t n = layout.names.size();
  if (c.kind == Kind::map) {
    // One bit per field index records which fields have already been read.
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i + 1 < c.items.size(); i += 2) {
      KARVEL_TRY_ASSIGN(auto index, identify(c.items[i], layout.names));
      // Keys that match no field are skipped along with their values.
      if (index == k_unknown) continue;
      std::uint64_t bit = std::uint64_t{1} << index;
      // A field named twice, for example by its name and then by its position, fails as a
      // duplicate.
      if (seen & bit) return std::unexpected(duplicate_field(layout.names[index]));
      seen |= bit;
      KARVEL_TRY(read_field(ctx, index, c.items[i + 1]));
    }
    // Once every entry has been read, only Presence::required fields must have been seen; other
    // fields may be absent.
    for (std::size_t f = 0; f < n; ++f)
      if (!(seen & (std::uint64_t{1} << f)) && layout.presence[f] == Presence::required)
        return std::unexpected(missing_field(layout.names[f]));
    return {};
  }
  if (c.kind == Kind::seq) {
    for (std::size_t p = 0; p < n; ++p) {
      // Fields are read by position. With 3 fields and a seq of 2, p reaches 2 and the read fails
      // with "invalid length 2" and the layout name counted with 3.
      if (p == c.items.size())
        return std::unexpected(invalid_length_error(p, with_count(layout.name.text(), n)));
      KARVEL_TRY(read_field(ctx, p, c.items[p]));
    }
    // With 3 fields and a seq of 4, all 3 fields are read first, and then the read fails with
    // "invalid length 4, expected 3 elements in sequence".
    if (c.items.size() > n)
      return std::unexpected(invalid_length_error(
          c.items.size(), fmt::format("{} element{} in sequence", n, n == 1 ? "" : "s")));
    return {};
  }
  // Content that is neither a map nor a seq fails as an invalid type, with the record's name as
  // the expectation.
  return std::unexpected(invalid_type(c.description(), layout.name.text()));
}

}  // namespace karvel::msgpack
