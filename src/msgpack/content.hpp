#pragma once
// Buffered content: one whole MessagePack value read into memory, for the internally tagged
// enumerations whose tag ("kind") may stand anywhere in their map. The tag is taken out while
// the value is buffered; the chosen variant then reads its fields from the buffered rest by
// the record rules below, as msgpack/record.hpp does for the input itself.
//
// Texts and byte strings are not copied while buffering: they refer into the payload, which
// must outlive the content. Leaf readers copy what they return.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/json.hpp"
#include "msgpack/reader.hpp"
#include "msgpack/record.hpp"  // RecordLayout

namespace karvel::msgpack {

struct Content {
  // Integer and float kinds keep the width of their MessagePack marker.
  enum class Kind : std::uint8_t {
    bool_,
    u8,
    u16,
    u32,
    u64,
    i8,
    i16,
    i32,
    i64,
    f32,
    f64,
    str,
    bytes,
    unit,
    seq,
    map,
    wrapped,
  };
  Kind kind = Kind::unit;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double float_value = 0;  // f32 widened
  base::ByteView bytes;    // str (valid UTF-8) and bytes, borrowed from the payload
  // seq: the elements. map: key, value, key, value ... in input order. wrapped: one seq.
  std::vector<Content> items;

  bool is_unsigned() const { return kind >= Kind::u8 && kind <= Kind::u64; }
  bool is_signed() const { return kind >= Kind::i8 && kind <= Kind::i64; }
  std::string_view text() const { return base::as_chars(bytes); }
  // The value as messages describe it.
  base::ValueDescription description() const;
};

// Reads one whole value (nested ones included) into content. A text that is not UTF-8
// becomes a byte string; an extension a wrapped sequence of its type (i8) and data (bytes).
// Containers take depth units; 0xc1 fails with WrongMarker; short input as usual.
[[nodiscard]] DecodeResult<Content> read_msgpack_content(Reader& r);
// The same for a value whose head was already taken.
[[nodiscard]] DecodeResult<Content> read_content_from_head(Reader& r, const Head& head);

// A text, or a byte string holding UTF-8 ("invalid value: byte array, expected a string").
[[nodiscard]] DecodeResult<std::string> read_content_string(const Content& c);
// Unsigned kinds, and signed kinds that are not negative. Expectation "u64".
[[nodiscard]] DecodeResult<std::uint64_t> read_content_u64(const Content& c);
// Any value but byte strings and wrapped values. Expectation "any valid JSON value".
[[nodiscard]] DecodeResult<base::JsonValue> read_content_json_value(const Content& c);

// The tag of an internally tagged value and the content that remains.
struct TaggedContent {
  std::size_t variant = 0;
  Content rest;  // map (every entry but the tag's) or seq (the elements after the tag)
};

// Reads a map holding tag_key (text or bytes) anywhere, or an array whose first element is
// the tag; the tag's value is read from the input as a variant identifier. Errors: "missing
// field `kind`", "duplicate field `kind`", "invalid type: {}, expected internally tagged enum
// {enum_name}".
[[nodiscard]] DecodeResult<TaggedContent> read_tagged_content(
    Reader& r, std::string_view tag_key, std::string_view enum_name,
    std::span<const std::string_view> variants);

using ContentFieldCallback = DecodeResult<void> (*)(void* ctx, std::size_t index,
                                                    const Content& value);

// Reads a record from a Map (keys by name, or by position as u8 or u64; unknown keys
// dropped; a field that is not required may be missing) or a Seq (fields by position; too few
// or too many fail with "invalid length"). Calls read_field(ctx, index, value) once per field
// found.
[[nodiscard]] DecodeResult<void> read_content_fields(const Content& c, const RecordLayout& layout,
                                                     ContentFieldCallback read_field, void* ctx);

}  // namespace karvel::msgpack
