#pragma once
// Reading MessagePack payloads: the reader state over one payload, the first step of every
// value (its marker and fixed-width parts), and the leaf readers (text, unsigned integers,
// booleans, UUID, time, JSON values, skipping).
//
// Every reader reads exactly one value at the reader's position and leaves the position just
// after it. Announced lengths are checked against the remaining input before anything is
// taken, and recursion is bounded by the depth budget, so no input can make a reader
// allocate beyond the payload's size or nest deeper than 1023 containers.
//
// Record readers (map and array forms, field tables) are in record.hpp.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "msgpack/decode_error.hpp"

namespace karvel::msgpack {

// The reader state over one payload, borrowed for the duration of the read.
class Reader {
 public:
  static constexpr std::uint16_t k_depth_budget = 1024;

  explicit Reader(base::ByteView input) : m_rest(input) {}

  // The held marker (clearing it), else the next byte. MarkerRead when no byte is left.
  [[nodiscard]] DecodeResult<std::uint8_t> take_marker();
  // Hands a taken marker back: the next take_marker() returns it.
  void hold_marker(std::uint8_t marker) { m_held = marker; }

  // A big-endian fixed-width part of n bytes (1, 2, 4 or 8). DataRead ("failed to fill
  // whole buffer") when fewer bytes remain; the rest is then used up.
  [[nodiscard]] DecodeResult<std::uint64_t> read_be(std::size_t n);
  // n payload bytes, borrowed from the input. DataRead ("unexpected end of file") when n
  // exceeds what remains; nothing is taken then.
  [[nodiscard]] DecodeResult<base::ByteView> read_payload(std::uint64_t n);

  // Takes one depth unit before reading a container's entries or an extension's body.
  // TooDeep (budget unchanged) when the budget would reach zero.
  [[nodiscard]] DecodeResult<void> enter();
  // Gives back the unit of a container read successfully.
  void leave() { ++m_depth; }
  std::uint16_t depth_budget() const { return m_depth; }

  // Makes the next value one byte of a byte string read as a sequence: the next reader
  // receives the unsigned integer `byte` instead of reading from the input.
  void feed_element(std::uint8_t byte) { m_element = byte; }
  bool element_pending() const { return m_element.has_value(); }
  // The fed byte (clearing it), or nullopt when none is pending.
  std::optional<std::uint8_t> take_element();

  // Always false here: UUIDs are read in their 16-byte form.
  bool human_readable() const { return false; }
  // Number of unread input bytes.
  std::size_t remaining() const { return m_rest.size(); }

 private:
  base::ByteView m_rest;
  std::optional<std::uint8_t> m_held;
  std::optional<std::uint8_t> m_element;
  std::optional<std::uint8_t> m_element_data;  // the data byte of a fed element's U8 marker
  std::uint16_t m_depth = k_depth_budget;
};

enum class ValueKind : std::uint8_t {
  nil,
  bool_,
  unsigned_,
  signed_,
  float_,
  str,
  bin,
  array,
  map,
  ext
};

// The start of one value: its marker and what stands before its content.
struct Head {
  std::uint8_t marker = 0;
  ValueKind kind = ValueKind::nil;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double float_value = 0;   // a float 32 widened
  base::ByteView bytes;     // str and bin: the payload, borrowed
  std::uint32_t count = 0;  // array, map: entries; ext: data length
  bool element = false;     // a fed byte of a byte string read as a sequence

  // The value as messages describe it (a str is assumed valid UTF-8 here).
  base::ValueDescription description() const;
};

// Takes one value's marker and reads its fixed-width parts, the payload of a text or byte
// string, the count of an array or map and the length of an extension (not its body).
// Fails with MarkerRead, DataRead, or WrongMarker for 0xc1.
[[nodiscard]] DecodeResult<Head> take_head(Reader& r);

// Like take_head, for the numeric and boolean readers: only nil, booleans, integers and
// floats are read; any other marker fails with WrongMarker before its content is read.
[[nodiscard]] DecodeResult<Head> take_scalar(Reader& r);

// The error for a value whose head was taken and that the reader does not accept: an array,
// map or extension first takes a depth unit (TooDeep), a text that is not UTF-8 gives
// BadUtf8, everything else "invalid type: {value}, expected {expected}".
DecodeError refuse(Reader& r, const Head& head, std::string_view expected);

// The text of a str head, or BadUtf8.
[[nodiscard]] DecodeResult<std::string_view> head_text(const Head& head);

// After take_head gave an ext head and enter() was called: reads the type byte and data.
[[nodiscard]] DecodeResult<std::pair<std::int8_t, base::ByteView>> read_ext_body(Reader& r,
                                                                                 const Head& head);

// A text (or a byte string of valid UTF-8), copied. Expectation "a string".
[[nodiscard]] DecodeResult<std::string> read_msgpack_string(Reader& r);
// Unsigned integers of any integer marker whose value fits; WrongMarker for non-numbers.
[[nodiscard]] DecodeResult<std::uint8_t> read_msgpack_u8(Reader& r);
[[nodiscard]] DecodeResult<std::uint16_t> read_msgpack_u16(Reader& r);
[[nodiscard]] DecodeResult<std::uint32_t> read_msgpack_u32(Reader& r);
[[nodiscard]] DecodeResult<std::uint64_t> read_msgpack_u64(Reader& r);
// false or true; WrongMarker for non-numbers, invalid type "a boolean" for the rest.
[[nodiscard]] DecodeResult<bool> read_msgpack_bool(Reader& r);
// A 16-byte byte string. Expectation "a 16 byte array".
[[nodiscard]] DecodeResult<base::Uuid> read_msgpack_uuid(Reader& r);
// An RFC 3339 text, converted to UTC; a parse failure is the parser's message.
[[nodiscard]] DecodeResult<base::UtcTime> read_msgpack_datetime(Reader& r);

// The reserved first key of a map that stands for a raw JSON text (30 bytes). A map whose
// first key is this text holds one entry whose value is a JSON document in text form.
inline constexpr std::string_view k_raw_value_key = "$karvel::json::private::RawVal";

// The first key of a JSON object read from MessagePack: the key text, or the raw-value
// marker (raw_value true, key empty). Expectation "a string key".
struct JsonMapKey {
  bool raw_value = false;
  std::string key;
};
[[nodiscard]] DecodeResult<JsonMapKey> read_json_map_key(Reader& r);

// One MessagePack value as a JSON value: nil, booleans, integers (non-negative ones
// unsigned), floats (NaN and infinities as null), texts, arrays, maps with text keys.
// Byte strings and extensions fail ("any valid JSON value").
[[nodiscard]] DecodeResult<base::JsonValue> read_json_value(Reader& r);

// read_json_value, then a raw JSON text inside the value held to the depth budget that
// MessagePack nesting would have had (TooDeep), so no consumer meets a deeper value.
[[nodiscard]] DecodeResult<base::JsonValue> read_bounded_json_value(Reader& r);

// Consumes one value of any kind, checking only its framing (and 0xc1, and depth).
[[nodiscard]] DecodeResult<void> skip_msgpack_value(Reader& r);

// Parses a raw JSON text held under k_raw_value_key; the message names what is wrong.
[[nodiscard]] DecodeResult<base::JsonValue> parse_raw_json(std::string_view text);

}  // namespace karvel::msgpack
