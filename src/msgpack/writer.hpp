#pragma once
// MessagePack writer: appends values to a growable byte string in their shortest forms.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/json.hpp"
#include "base/uuid.hpp"

namespace karvel::msgpack {

// Writing never stops at a failure: the first one (a length MessagePack cannot express, a
// JSON value with no MessagePack form) is kept in error(), and later writes are still
// appended. An encoder checks error() once at the end and discards the bytes on failure.
class Writer {
 public:
  // nil (0xc0).
  void write_nil();
  // 0xc3 / 0xc2.
  void write_bool(bool value);
  // The shortest unsigned form: positive fixint, uint 8, 16, 32 or 64.
  void write_uint(std::uint64_t value);
  // Non-negative values as write_uint; negative ones in the shortest signed form:
  // negative fixint, int 8, 16, 32 or 64.
  void write_int(std::int64_t value);
  // float 64 (0xcb) with the IEEE 754 bytes.
  void write_float64(double value);
  // str family with the shortest header for the byte length. Text that is not valid UTF-8
  // is a failure ("text is not valid UTF-8: {utf-8 error}").
  void write_str(std::string_view text);
  // bin family with the shortest header.
  void write_bin(base::ByteView bytes);
  // bin 8 of length 16 with the bytes in their standard order.
  void write_uuid(const base::Uuid& id);
  // array family header for count elements.
  void write_array_header(std::size_t count);
  // map family header for count entries.
  void write_map_header(std::size_t count);
  // A JSON value written natively (objects keep their own member order).
  void write_json(const base::JsonValue& value);

  // The bytes written so far.
  const base::Bytes& bytes() const { return m_out; }
  // Moves the bytes out, leaving the writer empty.
  base::Bytes take() { return std::move(m_out); }
  // The first failure met, if any.
  const std::optional<std::string>& error() const { return m_error; }

 private:
  void put(std::uint8_t byte) { m_out.push_back(byte); }
  void put_be(std::uint64_t value, int width);
  void fail(std::string text);
  // Writes a length header of the family: the fix form when below fix_limit (fix_base | n),
  // else the 8-bit form when code8 is non-zero, the 16-bit form, the 32-bit form.
  void write_length(std::size_t n, std::size_t fix_limit, std::uint8_t fix_base, std::uint8_t code8,
                    std::uint8_t code16, std::uint8_t code32, std::string_view what);
  void write_json_at(const base::JsonValue& value, std::size_t depth);

  base::Bytes m_out;
  std::optional<std::string> m_error;
};

}  // namespace karvel::msgpack
