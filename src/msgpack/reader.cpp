/*
 * Decodes MessagePack values from a borrowed byte view, one value at a time. The Reader holds the
 * shared state: the unread input, a marker handed back by hold_marker, a fed byte-string element
 * and the remaining depth budget. take_head is the central step: it classifies a marker and reads
 * any fixed-width parts, and the leaf readers then check the resulting Head against the type they
 * want. refuse builds the error for an unwanted head. Callers must pair enter() before a
 * container's entries with leave() after they have been read, and call hold_marker before
 * take_head to replay a marker that was already taken.
 */
#include "msgpack/reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cassert>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "base/endian.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"

namespace karvel::msgpack {

using base::ByteView;
using base::JsonValue;

// ---------------------------------------------------------------------------------------
// Reader state

DecodeResult<std::uint8_t> Reader::take_marker() {
  // Markers come from three sources, tried in order: a fed element, then a marker handed back by
  // hold_marker, then the input itself.
  if (m_element) {
    // A fed element reads as a U8 marker followed by its byte.
    m_element_data = *m_element;
    m_element.reset();
    return std::uint8_t{0xcc};
  }
  if (m_held) {
    auto m = *m_held;
    m_held.reset();
    return m;
  }
  if (m_rest.empty()) return std::unexpected(DecodeError::marker_read());
  auto m = m_rest.front();
  m_rest = m_rest.subspan(1);
  return m;
}

DecodeResult<std::uint64_t> Reader::read_be(std::size_t n) {
  // This pairs with the element path of take_marker. The stored byte answers only a one-byte read,
  // which is exactly what a U8 marker asks for next.
  if (m_element_data && n == 1) {
    auto b = *m_element_data;
    m_element_data.reset();
    return b;
  }
  // On a short read the remaining bytes are dropped, so later reads see empty input. For example,
  // read_be(4) with 2 bytes left fails and leaves remaining() at 0.
  if (m_rest.size() < n) {
    m_rest = m_rest.subspan(m_rest.size());
    return std::unexpected(DecodeError::data_read_short());
  }
  const std::uint8_t* in = m_rest.data();
  std::uint64_t v = 0;
  switch (n) {
    case 1:
      v = base::load_be<std::uint8_t>(in);
      break;
    case 2:
      v = base::load_be<std::uint16_t>(in);
      break;
    case 4:
      v = base::load_be<std::uint32_t>(in);
      break;
    default:
      assert(n == 8);
      v = base::load_be<std::uint64_t>(in);
      break;
  }
  m_rest = m_rest.subspan(n);
  return v;
}

DecodeResult<ByteView> Reader::read_payload(std::uint64_t n) {
  // The comparison uses the full 64-bit length, so the size_t casts below only run once n is known
  // to fit the remaining input.
  if (n > m_rest.size()) return std::unexpected(DecodeError::data_read_eof());
  auto out = m_rest.first(static_cast<std::size_t>(n));
  m_rest = m_rest.subspan(static_cast<std::size_t>(n));
  return out;
}

DecodeResult<void> Reader::enter() {
  // The budget starts at 1024 and this check fails when only one unit is left. At most 1023
  // enter() calls can therefore be open at once.
  if (m_depth <= 1) return std::unexpected(DecodeError::too_deep());
  --m_depth;
  return {};
}

std::optional<std::uint8_t> Reader::take_element() {
  // Clears the element without touching m_element_data. take_head and skip_msgpack_value consume
  // the byte here directly instead of going through the U8 marker path.
  auto e = m_element;
  m_element.reset();
  return e;
}

// ---------------------------------------------------------------------------------------
// Heads

base::ValueDescription Head::description() const {
  switch (kind) {
    case ValueKind::nil:
      return base::ValueDescription::unit();
    case ValueKind::bool_:
      return base::ValueDescription::boolean_value(boolean);
    case ValueKind::unsigned_:
      return base::ValueDescription::unsigned_int(unsigned_value);
    case ValueKind::signed_:
      return base::ValueDescription::signed_int(signed_value);
    case ValueKind::float_:
      return base::ValueDescription::floating(float_value);
    case ValueKind::str:
      return base::ValueDescription::str(base::as_chars(bytes));
    case ValueKind::bin:
      return base::ValueDescription::bytes();
    case ValueKind::array:
      return base::ValueDescription::seq();
    case ValueKind::map:
      return base::ValueDescription::map();
    case ValueKind::ext:
      return base::ValueDescription::newtype_struct();
  }
  // Reached only if kind holds a value outside the enumerators listed above.
  return base::ValueDescription::unit();
}

namespace {

// Reads a length of `width` bytes (bin and str with 8, 16 or 32-bit lengths), then borrows that
// many payload bytes. If the length exceeds the input, read_payload fails with nothing taken.
[[nodiscard]] DecodeResult<void> read_sized(Reader& r, Head& h, ValueKind kind, std::size_t width) {
  h.kind = kind;
  KARVEL_TRY_ASSIGN(auto len, r.read_be(width));
  KARVEL_TRY_ASSIGN(h.bytes, r.read_payload(len));
  return {};
}

// For array and map with 16 or 32-bit counts, and for ext with 8, 16 or 32-bit lengths, only the
// count or data length is read. The width is at most 4, so the value fits in 32 bits.
[[nodiscard]] DecodeResult<void> read_count(Reader& r, Head& h, ValueKind kind, std::size_t width) {
  h.kind = kind;
  KARVEL_TRY_ASSIGN(auto n, r.read_be(width));
  h.count = static_cast<std::uint32_t>(n);
  return {};
}

[[nodiscard]] DecodeResult<void> read_signed(Reader& r, Head& h, std::size_t width) {
  h.kind = ValueKind::signed_;
  KARVEL_TRY_ASSIGN(auto raw, r.read_be(width));
  // Sign-extends the raw value. For width 1 and raw 0xff, the shift is 56: 0xff << 56 cast to
  // int64 is negative, and the arithmetic shift right by 56 gives -1.
  unsigned shift = static_cast<unsigned>(64 - 8 * width);
  h.signed_value = static_cast<std::int64_t>(raw << shift) >> shift;
  return {};
}

// Accepts positive and negative fixints, nil, false, true, and 0xca to 0xd3 (float 32/64, uint 8
// to 64, int 8 to 64).
bool is_scalar_marker(std::uint8_t m) {
  return m <= 0x7f || m >= 0xe0 || m == 0xc0 || m == 0xc2 || m == 0xc3 || (m >= 0xca && m <= 0xd3);
}

}  // namespace

DecodeResult<Head> take_head(Reader& r) {
  Head h;
  // A fed element bypasses the input entirely and is flagged, so readers can tell it apart from an
  // encoded U8.
  if (auto e = r.take_element()) {
    h.marker = 0xcc;
    h.kind = ValueKind::unsigned_;
    h.unsigned_value = *e;
    h.element = true;
    return h;
  }
  KARVEL_TRY_ASSIGN(h.marker, r.take_marker());
  const std::uint8_t m = h.marker;
  if (m <= 0x7f) {
    h.kind = ValueKind::unsigned_;
    h.unsigned_value = m;
    return h;
  }
  if (m >= 0xe0) {
    h.kind = ValueKind::signed_;
    h.signed_value = static_cast<std::int8_t>(m);
    return h;
  }
  // m is above 0x7f here, so this covers fixmap (0x80 to 0x8f) and fixarray (0x90 to 0x9f). The
  // count is the low nibble; for example, 0x93 is an array of 3.
  if (m <= 0x8f || (m >= 0x90 && m <= 0x9f)) {
    h.kind = m <= 0x8f ? ValueKind::map : ValueKind::array;
    h.count = m & 0x0f;
    return h;
  }
  // fixstr is 0xa0 to 0xbf, with its length in the low 5 bits. For example, 0xa5 borrows 5 payload
  // bytes.
  if (m <= 0xbf) {
    h.kind = ValueKind::str;
    KARVEL_TRY_ASSIGN(h.bytes, r.read_payload(m & 0x1f));
    return h;
  }
  switch (m) {
    case 0xc0:
      h.kind = ValueKind::nil;
      return h;
    case 0xc1:
      return std::unexpected(DecodeError::wrong_marker(m));
    case 0xc2:
    case 0xc3:
      h.kind = ValueKind::bool_;
      h.boolean = m == 0xc3;
      return h;
    case 0xc4:
      KARVEL_TRY(read_sized(r, h, ValueKind::bin, 1));
      return h;
    case 0xc5:
      KARVEL_TRY(read_sized(r, h, ValueKind::bin, 2));
      return h;
    case 0xc6:
      KARVEL_TRY(read_sized(r, h, ValueKind::bin, 4));
      return h;
    case 0xc7:
      KARVEL_TRY(read_count(r, h, ValueKind::ext, 1));
      return h;
    case 0xc8:
      KARVEL_TRY(read_count(r, h, ValueKind::ext, 2));
      return h;
    case 0xc9:
      KARVEL_TRY(read_count(r, h, ValueKind::ext, 4));
      return h;
    case 0xca: {
      h.kind = ValueKind::float_;
      KARVEL_TRY_ASSIGN(auto bits, r.read_be(4));
      // The 32 bits are reinterpreted as a float and then widened to double, which is exact.
      h.float_value = static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(bits)));
      return h;
    }
    case 0xcb: {
      h.kind = ValueKind::float_;
      KARVEL_TRY_ASSIGN(auto bits, r.read_be(8));
      h.float_value = std::bit_cast<double>(bits);
      return h;
    }
    case 0xcc:
    case 0xcd:
    case 0xce:
    case 0xcf: {
      h.kind = ValueKind::unsigned_;
      // The width is 1 << (m - 0xcc): 0xcc reads 1 byte, 0xcd 2, 0xce 4 and 0xcf 8. The signed
      // markers 0xd0 to 0xd3 below map the same way.
      KARVEL_TRY_ASSIGN(h.unsigned_value, r.read_be(std::size_t{1} << (m - 0xcc)));
      return h;
    }
    case 0xd0:
    case 0xd1:
    case 0xd2:
    case 0xd3:
      KARVEL_TRY(read_signed(r, h, std::size_t{1} << (m - 0xd0)));
      return h;
    case 0xd4:
    case 0xd5:
    case 0xd6:
    case 0xd7:
    case 0xd8:
      h.kind = ValueKind::ext;
      // fixext data length is 1 << (m - 0xd4), so 0xd4 gives 1 and 0xd8 gives 16. The type byte
      // and data are left for read_ext_body.
      h.count = 1u << (m - 0xd4);
      return h;
    case 0xd9:
      KARVEL_TRY(read_sized(r, h, ValueKind::str, 1));
      return h;
    case 0xda:
      KARVEL_TRY(read_sized(r, h, ValueKind::str, 2));
      return h;
    case 0xdb:
      KARVEL_TRY(read_sized(r, h, ValueKind::str, 4));
      return h;
    case 0xdc:
      KARVEL_TRY(read_count(r, h, ValueKind::array, 2));
      return h;
    case 0xdd:
      KARVEL_TRY(read_count(r, h, ValueKind::array, 4));
      return h;
    case 0xde:
      KARVEL_TRY(read_count(r, h, ValueKind::map, 2));
      return h;
    default:
      KARVEL_TRY(read_count(r, h, ValueKind::map, 4));
      return h;  // 0xdf
  }
}

// A pending element stands for a U8, which is always a scalar. Otherwise the marker is taken to
// check it, then handed back.
DecodeResult<Head> take_scalar(Reader& r) {
  if (r.element_pending()) return take_head(r);
  KARVEL_TRY_ASSIGN(auto m, r.take_marker());
  if (!is_scalar_marker(m)) return std::unexpected(DecodeError::wrong_marker(m));
  // Without handing the marker back, take_head would treat the next input byte as the marker.
  r.hold_marker(m);
  return take_head(r);
}

DecodeError refuse(Reader& r, const Head& head, std::string_view expected) {
  switch (head.kind) {
    case ValueKind::array:
    case ValueKind::map:
    case ValueKind::ext:
      // The depth check comes first for containers, so over-deep input reports TooDeep rather than
      // a type error.
      if (auto entered = r.enter(); !entered) return entered.error();
      break;
    case ValueKind::str:
      // The text is validated first because description() treats str bytes as characters.
      if (auto valid = base::check_utf8(head.bytes); !valid)
        return DecodeError::bad_utf8(valid.error());
      break;
    default:
      break;
  }
  return invalid_type(head.description(), expected);
}

DecodeResult<std::string_view> head_text(const Head& head) {
  if (auto valid = base::check_utf8(head.bytes); !valid)
    return std::unexpected(DecodeError::bad_utf8(valid.error()));
  return base::as_chars(head.bytes);
}

// The type byte is cast to signed, so 0xff becomes -1. head.count is the data length that
// take_head set.
DecodeResult<std::pair<std::int8_t, ByteView>> read_ext_body(Reader& r, const Head& head) {
  KARVEL_TRY_ASSIGN(auto type, r.read_be(1));
  KARVEL_TRY_ASSIGN(auto data, r.read_payload(head.count));
  return std::pair{static_cast<std::int8_t>(type), data};
}

// ---------------------------------------------------------------------------------------
// Leaf readers

DecodeResult<std::string> read_msgpack_string(Reader& r) {
  // Because this uses take_head, a fed element arrives as an unsigned head and is refused.
  KARVEL_TRY_ASSIGN(auto h, take_head(r));
  if (h.kind == ValueKind::str) {
    KARVEL_TRY_ASSIGN(auto text, head_text(h));
    return std::string(text);
  }
  // A byte string is accepted only when it is valid UTF-8. A failure is described as bytes,
  // without quoting them.
  if (h.kind == ValueKind::bin) {
    if (!base::is_utf8(h.bytes))
      return std::unexpected(invalid_value(base::ValueDescription::bytes(), "a string"));
    return std::string(base::as_chars(h.bytes));
  }
  return std::unexpected(refuse(r, h, "a string"));
}

namespace {

template <class T>
[[nodiscard]] DecodeResult<T> read_unsigned(Reader& r, std::string_view expected) {
  // For u8, the input 0xcd 0x01 0x00 gives 256, which exceeds max (255) and fails with
  // invalid_value rather than invalid_type.
  constexpr auto max = std::numeric_limits<T>::max();
  KARVEL_TRY_ASSIGN(auto h, take_scalar(r));
  if (h.kind == ValueKind::unsigned_) {
    if (h.unsigned_value > max) return std::unexpected(invalid_value(h.description(), expected));
    return static_cast<T>(h.unsigned_value);
  }
  if (h.kind == ValueKind::signed_) {
    // A negative value such as -1, or a non-negative one above max, fails as an invalid value. For
    // example, 0xd0 0x05 reads as 5.
    if (h.signed_value < 0 || static_cast<std::uint64_t>(h.signed_value) > max)
      return std::unexpected(invalid_value(h.description(), expected));
    return static_cast<T>(h.signed_value);
  }
  return std::unexpected(invalid_type(h.description(), expected));
}

}  // namespace

DecodeResult<std::uint8_t> read_msgpack_u8(Reader& r) {
  return read_unsigned<std::uint8_t>(r, "u8");
}
DecodeResult<std::uint16_t> read_msgpack_u16(Reader& r) {
  return read_unsigned<std::uint16_t>(r, "u16");
}
DecodeResult<std::uint32_t> read_msgpack_u32(Reader& r) {
  return read_unsigned<std::uint32_t>(r, "u32");
}
DecodeResult<std::uint64_t> read_msgpack_u64(Reader& r) {
  return read_unsigned<std::uint64_t>(r, "u64");
}

DecodeResult<bool> read_msgpack_bool(Reader& r) {
  KARVEL_TRY_ASSIGN(auto h, take_scalar(r));
  // take_scalar has already rejected non-scalar markers, so only nil, integers and floats reach
  // the type error.
  if (h.kind == ValueKind::bool_) return h.boolean;
  return std::unexpected(invalid_type(h.description(), "a boolean"));
}

DecodeResult<base::Uuid> read_msgpack_uuid(Reader& r) {
  constexpr std::string_view expected = "a 16 byte array";
  KARVEL_TRY_ASSIGN(auto h, take_head(r));
  // Copies exactly 16 bytes. Both calls below check the size before calling.
  auto from_bytes = [](ByteView b) {
    base::Uuid u;
    std::memcpy(u.bytes.data(), b.data(), 16);
    return u;
  };
  if (h.element)  // a lone integer goes through the textual form, which refuses it
    return std::unexpected(invalid_type(h.description(), "a formatted UUID string"));
  if (h.kind == ValueKind::bin) {
    if (h.bytes.size() != 16)
      return std::unexpected(DecodeError::text(fmt::format(
          "UUID parsing failed: invalid length: expected 16 bytes, found {}", h.bytes.size())));
    return from_bytes(h.bytes);
  }
  if (h.kind == ValueKind::str) {
    auto valid = base::check_utf8(h.bytes);
    // The outcome depends on UTF-8 validity first and length second. Valid text is a type error,
    // invalid text of 16 bytes is taken as the UUID bytes, and invalid text of any other length
    // reports the UTF-8 error.
    if (valid) return std::unexpected(invalid_type(h.description(), expected));
    if (h.bytes.size() == 16) return from_bytes(h.bytes);
    return std::unexpected(DecodeError::bad_utf8(valid.error()));
  }
  return std::unexpected(refuse(r, h, expected));
}

DecodeResult<base::UtcTime> read_msgpack_datetime(Reader& r) {
  constexpr std::string_view expected = "an RFC 3339 formatted date and time string";
  KARVEL_TRY_ASSIGN(auto h, take_head(r));
  // Only text is parsed. Any other head goes to refuse.
  if (h.kind == ValueKind::str) {
    KARVEL_TRY_ASSIGN(auto text, head_text(h));
    auto t = base::parse_rfc3339(text);
    if (!t) return std::unexpected(DecodeError::text(t.error()));
    return *t;
  }
  return std::unexpected(refuse(r, h, expected));
}

DecodeResult<JsonMapKey> read_json_map_key(Reader& r) {
  KARVEL_TRY_ASSIGN(auto h, take_head(r));
  if (h.kind == ValueKind::str) {
    KARVEL_TRY_ASSIGN(auto text, head_text(h));
    // Exact byte comparison with the reserved key. A match carries no key text.
    if (text == k_raw_value_key) return JsonMapKey{true, {}};
    return JsonMapKey{false, std::string(text)};
  }
  return std::unexpected(refuse(r, h, "a string key"));
}

// ---------------------------------------------------------------------------------------
// JSON values

DecodeResult<JsonValue> parse_raw_json(std::string_view text) {
  // Parses with no callback and with exceptions off, so a failure shows up as a discarded value
  // instead of a throw.
  JsonValue v = JsonValue::parse(text.begin(), text.end(), nullptr, false);
  if (v.is_discarded())
    return std::unexpected(DecodeError::text("raw value is not a valid JSON document"));
  return v;
}

namespace {

// Called by read_json_value after enter(). A count of 0 returns an empty object without reading
// anything.
[[nodiscard]] DecodeResult<JsonValue> read_json_object(Reader& r, std::uint32_t count) {
  if (count == 0) return JsonValue::object();
  KARVEL_TRY_ASSIGN(auto first, read_json_map_key(r));
  if (first.raw_value) {
    KARVEL_TRY_ASSIGN(auto h, take_head(r));
    // The raw value must be text, and it is parsed before the count check. A bad JSON text is
    // therefore reported ahead of a wrong entry count.
    if (h.kind != ValueKind::str) return std::unexpected(refuse(r, h, "raw value"));
    KARVEL_TRY_ASSIGN(auto text, head_text(h));
    KARVEL_TRY_ASSIGN(auto parsed, parse_raw_json(text));
    // A raw-value map with more than one entry fails here, and its other entries are left unread.
    if (count != 1) return std::unexpected(DecodeError::wrong_length(1));
    return parsed;
  }
  base::JsonObjectBuilder object;
  KARVEL_TRY_ASSIGN(auto value, read_json_value(r));
  object.set(std::move(first.key), std::move(value));
  // Later keys go through read_msgpack_string, so they may be text or UTF-8 byte strings, while
  // the first key must be text.
  for (std::uint32_t i = 1; i < count; ++i) {
    KARVEL_TRY_ASSIGN(auto key, read_msgpack_string(r));
    KARVEL_TRY_ASSIGN(auto v, read_json_value(r));
    object.set(std::move(key), std::move(v));
  }
  return std::move(object).finish();
}

}  // namespace

DecodeResult<JsonValue> read_json_value(Reader& r) {
  constexpr std::string_view expected = "any valid JSON value";
  KARVEL_TRY_ASSIGN(auto h, take_head(r));
  switch (h.kind) {
    case ValueKind::nil:
      return JsonValue(nullptr);
    case ValueKind::bool_:
      return JsonValue(h.boolean);
    case ValueKind::unsigned_:
      return JsonValue(h.unsigned_value);
    case ValueKind::signed_:
      // A non-negative signed value is stored as unsigned, so 5 encoded as 0xd0 0x05 and as 0x05
      // give the same JSON value.
      if (h.signed_value < 0) return JsonValue(h.signed_value);
      return JsonValue(static_cast<std::uint64_t>(h.signed_value));
    case ValueKind::float_:
      // NaN and infinities become null.
      if (!std::isfinite(h.float_value)) return JsonValue(nullptr);
      return JsonValue(h.float_value);
    case ValueKind::str: {
      KARVEL_TRY_ASSIGN(auto text, head_text(h));
      return JsonValue(std::string(text));
    }
    case ValueKind::array: {
      // leave() runs only after every entry has been read. An error returns straight away with the
      // unit still taken.
      KARVEL_TRY(r.enter());
      JsonValue out = JsonValue::array();
      for (std::uint32_t i = 0; i < h.count; ++i) {
        KARVEL_TRY_ASSIGN(auto v, read_json_value(r));
        out.push_back(std::move(v));
      }
      r.leave();
      return out;
    }
    case ValueKind::map: {
      KARVEL_TRY(r.enter());
      KARVEL_TRY_ASSIGN(auto out, read_json_object(r, h.count));
      r.leave();
      return out;
    }
    default:
      return std::unexpected(refuse(r, h, expected));
  }
}

namespace {

// Containers nested in a JSON value, counting the value itself (0 for a scalar), walked
// without recursion; stops counting once `limit` is reached.
std::size_t json_depth(const JsonValue& root, std::size_t limit) {
  // A stack of (value, number of containers above it). Taking from the back makes the walk
  // depth-first without recursion.
  std::vector<std::pair<const JsonValue*, std::size_t>> pending{{&root, 0}};
  std::size_t deepest = 0;
  while (!pending.empty()) {
    auto [value, depth] = pending.back();
    pending.pop_back();
    if (!value->is_structured()) continue;
    deepest = std::max(deepest, depth + 1);
    // Stops as soon as the limit is reached, so a very deep value is not walked in full. With a
    // limit of 1024, the walk returns at the first container found at depth 1024.
    if (deepest >= limit) return deepest;
    for (const auto& child : *value) pending.emplace_back(&child, depth + 1);
  }
  return deepest;
}

}  // namespace

// Reads the value, then measures the nesting of the whole result, including any raw JSON text
// parsed inside it, against the reader's current budget.
DecodeResult<JsonValue> read_bounded_json_value(Reader& r) {
  KARVEL_TRY_ASSIGN(auto value, read_json_value(r));
  // read_json_value has already given back its units, so the comparison is with the budget as it
  // was before this value. At top level (1024), a result 1023 deep passes and one 1024 deep fails.
  if (json_depth(value, r.depth_budget()) >= r.depth_budget())
    return std::unexpected(DecodeError::too_deep());
  return value;
}

// ---------------------------------------------------------------------------------------
// Skipping

DecodeResult<void> skip_msgpack_value(Reader& r) {
  // A fed element is consumed without reading any input.
  if (r.take_element()) return {};
  KARVEL_TRY_ASSIGN(auto m, r.take_marker());
  if (m == 0xc1) return std::unexpected(DecodeError::wrong_marker(m));
  // These single-byte values have no further parts.
  if (m <= 0x7f || m >= 0xe0 || m == 0xc0 || m == 0xc2 || m == 0xc3) return {};
  if (m >= 0xa0 && m <= 0xbf) {
    KARVEL_TRY(r.read_payload(m & 0x1f));
    return {};
  }
  std::uint64_t count = 0;
  bool is_map = false;
  if (m <= 0x8f) {
    count = m & 0x0f;
    is_map = true;
  } else if (m <= 0x9f) {
    count = m & 0x0f;
  } else {
    switch (m) {
      case 0xca:
        KARVEL_TRY(r.read_be(4));
        return {};
      case 0xcb:
        KARVEL_TRY(r.read_be(8));
        return {};
      case 0xcc:
      case 0xd0:
        KARVEL_TRY(r.read_be(1));
        return {};
      case 0xcd:
      case 0xd1:
        KARVEL_TRY(r.read_be(2));
        return {};
      case 0xce:
      case 0xd2:
        KARVEL_TRY(r.read_be(4));
        return {};
      case 0xcf:
      case 0xd3:
        KARVEL_TRY(r.read_be(8));
        return {};
      case 0xc4:
      case 0xc5:
      case 0xc6:
      case 0xd9:
      case 0xda:
      case 0xdb: {
        // 0xc4 and 0xd9 read 1 length byte, 0xc5 and 0xda read 2, and 0xc6 and 0xdb read 4.
        std::size_t width = std::size_t{1} << (m >= 0xd9 ? m - 0xd9 : m - 0xc4);
        KARVEL_TRY_ASSIGN(auto len, r.read_be(width));
        KARVEL_TRY(r.read_payload(len));
        return {};
      }
      case 0xc7:
      case 0xc8:
      case 0xc9:
      case 0xd4:
      case 0xd5:
      case 0xd6:
      case 0xd7:
      case 0xd8: {
        // The marker is handed back so that take_head reads the extension's length. The body is
        // then read under one depth unit.
        r.hold_marker(m);
        KARVEL_TRY_ASSIGN(auto h, take_head(r));
        KARVEL_TRY(r.enter());
        KARVEL_TRY(read_ext_body(r, h));
        r.leave();
        return {};
      }
      default: {  // 0xdc to 0xdf
        // 0xdc and 0xde carry 16-bit counts, 0xdd and 0xdf 32-bit counts. 0xde and 0xdf are maps.
        KARVEL_TRY_ASSIGN(count, r.read_be(m == 0xdc || m == 0xde ? 2 : 4));
        is_map = m >= 0xde;
        break;
      }
    }
  }
  // One depth unit covers the whole container. Nested containers take their own units through the
  // recursion, and each map entry skips a key and then a value.
  KARVEL_TRY(r.enter());
  for (std::uint64_t i = 0; i < count; ++i) {
    KARVEL_TRY(skip_msgpack_value(r));
    if (is_map) KARVEL_TRY(skip_msgpack_value(r));
  }
  r.leave();
  return {};
}

}  // namespace karvel::msgpack
