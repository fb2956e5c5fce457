#pragma once
// Buffered content: one whole MessagePack value read into memory, for the internally tagged
// enumerations whose tag ("kind") may stand anywhere in their map. The tag is taken out while
// the value is buffered; the chosen variant then reads its fields from the buffered rest with
// a field table, as msgpack/record.hpp does for the input itself.
//
// Texts and byte strings are not copied while buffering: they refer into the payload, which
// must outlive the content. Leaf readers copy what they return.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/bytes.hpp"
#include "base/json.hpp"
#include "msgpack/reader.hpp"
#include "msgpack/record.hpp"

namespace karvel::protocol {

struct Content {
  // Integer and float kinds keep the width of their MessagePack marker.
  enum class Kind : std::uint8_t {
    Bool,
    U8,
    U16,
    U32,
    U64,
    I8,
    I16,
    I32,
    I64,
    F32,
    F64,
    Str,
    Bytes,
    Unit,
    Seq,
    Map,
    Wrapped,
  };
  Kind kind = Kind::Unit;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double float_value = 0;  // F32 widened
  base::ByteView bytes;    // Str (valid UTF-8) and Bytes, borrowed from the payload
  // Seq: the elements. Map: key, value, key, value ... in input order. Wrapped: one Seq.
  std::vector<Content> items;

  bool is_unsigned() const { return kind >= Kind::U8 && kind <= Kind::U64; }
  bool is_signed() const { return kind >= Kind::I8 && kind <= Kind::I64; }
  std::string_view text() const { return base::as_chars(bytes); }
  // The value as messages describe it.
  base::ValueDescription description() const;
};

// Reads one whole value (nested ones included) into content. A text that is not UTF-8
// becomes a byte string; an extension a Wrapped sequence of its type (I8) and data (Bytes).
// Containers take depth units; 0xc1 fails with WrongMarker; short input as usual.
msgpack::DecodeResult<Content> read_msgpack_content(msgpack::MsgpackReader& r);
// The same for a value whose head was already taken.
msgpack::DecodeResult<Content> read_content_from_head(msgpack::MsgpackReader& r,
                                                      const msgpack::Head& head);

// A text, or a byte string holding UTF-8 ("invalid value: byte array, expected a string").
msgpack::DecodeResult<std::string> read_content_string(const Content& c);
// Unit is absent; anything else as read_content_string.
msgpack::DecodeResult<std::optional<std::string>> read_content_optional_string(const Content& c);
// Unsigned kinds, and signed kinds that are not negative. Expectation "u64".
msgpack::DecodeResult<std::uint64_t> read_content_u64(const Content& c);
// A sequence of texts. Expectation "a sequence".
msgpack::DecodeResult<std::vector<std::string>> read_content_string_list(const Content& c);
// Any value but byte strings and wrapped values. Expectation "any valid JSON value".
msgpack::DecodeResult<base::JsonValue> read_content_json_value(const Content& c);

// Unit is absent; anything else is read by Inner(const Content&).
template <auto Inner>
auto read_content_optional(const Content& c) -> msgpack::DecodeResult<
    std::optional<typename std::invoke_result_t<decltype(Inner), const Content&>::value_type>> {
  using T = typename std::invoke_result_t<decltype(Inner), const Content&>::value_type;
  if (c.kind == Content::Kind::Unit) return std::optional<T>{};
  auto v = Inner(c);
  if (!v) return std::unexpected(std::move(v).error());
  return std::optional<T>(std::move(*v));
}

// The tag of an internally tagged value and the content that remains.
struct TaggedContent {
  std::size_t variant = 0;
  Content rest;  // Map (every entry but the tag's) or Seq (the elements after the tag)
};

// Reads a map holding tag_key (text or bytes) anywhere, or an array whose first element is
// the tag; the tag's value is read from the input as a variant identifier. Errors: "missing
// field `kind`", "duplicate field `kind`", "invalid type: {}, expected {description}".
msgpack::DecodeResult<TaggedContent> read_tagged_content(
    msgpack::MsgpackReader& r, std::string_view tag_key, std::string_view description,
    std::span<const std::string_view> variants);

// A field of a record read from content: may it be left out of the map form?
template <class T>
struct ContentField {
  std::string_view name;
  msgpack::DecodeResult<void> (*read)(const Content&, T&) = nullptr;
  bool optional = false;
};

template <class T, std::size_t N>
struct ContentRecordSpec {
  static_assert(N > 0 && N <= 64);
  std::string_view description;  // "struct variant KeyPublicMaterial::Raw", "struct SiweFields"
  std::array<ContentField<T>, N> fields;
};

struct ContentLayout {
  std::string_view description;
  std::span<const std::string_view> names;
  std::span<const bool> optional;
};
using ContentFieldCallback = msgpack::DecodeResult<void> (*)(void* ctx, std::size_t index,
                                                             const Content& value);

// Reads a record from a Map (keys by name, or by position as U8 or U64; unknown keys
// dropped) or a Seq (fields by position; too few or too many fail with "invalid length").
msgpack::DecodeResult<void> read_content_fields(const Content& c, const ContentLayout& layout,
                                                ContentFieldCallback read_field, void* ctx);

template <class T, std::size_t N>
msgpack::DecodeResult<T> read_content_record(const Content& c,
                                             const ContentRecordSpec<T, N>& table) {
  return msgpack::read_with_field_table<T, &ContentField<T>::optional>(
      table.fields, [&](std::span<const std::string_view> names, std::span<const bool> optional,
                        ContentFieldCallback read_field, void* ctx) {
        return read_content_fields(c, {table.description, names, optional}, read_field, ctx);
      });
}

template <class M>
struct ContentMemberOf;
template <class C, class V>
struct ContentMemberOf<V C::*> {
  using Record = C;
};

// A content field reader that stores Reader(value) into rec.*Member.
template <auto Member, auto Reader>
msgpack::DecodeResult<void> set_content_member(
    const Content& value, typename ContentMemberOf<decltype(Member)>::Record& rec) {
  auto read = Reader(value);
  if (!read) return std::unexpected(std::move(read).error());
  rec.*Member = std::move(*read);
  return {};
}

}  // namespace karvel::protocol
