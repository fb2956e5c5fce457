#pragma once
// The two tools behind every hashed or signed byte string of the protocol:
// - the isoform envelope, a tag-length-value encoding whose field ids strictly ascend;
// - canonical JSON (object keys sorted bytewise, floating-point numbers refused), written
//   as compact JSON text.
// The daemon builds the same bytes, so every byte here is fixed.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/json.hpp"

namespace karvel::protocol {

// Why a field could not be appended; the text of each is its name.
enum class IsoformError : std::uint8_t {
  IdNotAscending,
  IdOutOfRange,
  BadFixedWidth,
  LengthTooLarge
};

// "IdNotAscending", "IdOutOfRange", "BadFixedWidth" or "LengthTooLarge".
std::string_view isoform_error_name(IsoformError e);

// How a length-prefixed field writes its length: LEB128 (wire type 4), u16 LE (5), u32 LE (6).
enum class LengthForm : std::uint8_t { Varint, U16, U32 };

// Largest field id an envelope may use.
inline constexpr std::uint32_t k_isoform_max_id = 0x1FFFFFFF;

// An envelope under construction. On any error nothing is appended.
class IsoformWriter {
 public:
  // Appends tag, length and payload. Checks, in order: length fits the form
  // (LengthTooLarge), id in 1..k_isoform_max_id (IdOutOfRange), id above the last
  // (IdNotAscending).
  [[nodiscard]] std::expected<void, IsoformError> put_bytes_field(std::uint32_t id, LengthForm form,
                                                                  base::ByteView payload);

  // Appends a fixed field whose width is payload.size(), already in wire byte order.
  // Checks, in order: width 1, 2, 4 or 8 (BadFixedWidth), id range, ascending id.
  [[nodiscard]] std::expected<void, IsoformError> put_fixed_field(std::uint32_t id,
                                                                  base::ByteView payload);

  const base::Bytes& buffer() const { return m_buffer; }
  base::Bytes take() && { return std::move(m_buffer); }
  std::uint32_t last_id() const { return m_last_id; }

 private:
  [[nodiscard]] std::expected<void, IsoformError> check_id(std::uint32_t id) const;

  base::Bytes m_buffer;
  std::uint32_t m_last_id = 0;
};

// Appends the unsigned LEB128 form of value.
void put_leb128(base::Bytes& out, std::uint64_t value);

// Text of the one error canonical_json can return.
inline constexpr std::string_view k_float_unsupported = "floating point input is unsupported";

// A copy of value with every object's keys in bytewise order of their UTF-8 bytes.
// Fails with k_float_unsupported on any floating-point number (the first one met, arrays
// in order and objects in sorted key order).
[[nodiscard]] std::expected<base::JsonValue, std::string> canonical_json(
    const base::JsonValue& value);

// Compact JSON text: no whitespace, members in the value's own order, strings with only
// '"', '\\' and control characters escaped (the bytes that enter an envelope).
std::string write_compact_json(const base::JsonValue& value);

}  // namespace karvel::protocol
