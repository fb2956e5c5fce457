/*
 * Builds the byte forms that get hashed or signed. IsoformWriter appends tagged fields to its own
 * buffer; each tag is the LEB128 of the field id shifted left three bits, with a wire type in the
 * low bits. canonical_json rebuilds a JSON value, visiting every object's members in bytewise key
 * order. Each writer call runs all its checks before touching m_buffer or m_last_id, so a refused
 * field leaves the envelope as it was.
 */
#include "protocol/canonical.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/json_write.hpp"
#include "base/try.hpp"

namespace karvel::protocol {
namespace {

// Orders by the bytes as unsigned values (memcmp), then by length, so a prefix sorts first: "ab"
// before "abc". A key with a byte of 0x80 or above sorts after every ASCII byte at the same
// position. With an empty string the result rests on lengths alone.
bool bytewise_less(const std::string& a, const std::string& b) {
  const std::size_t n = std::min(a.size(), b.size());
  const int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
  return c != 0 ? c < 0 : a.size() < b.size();
}

// Writes the low width bytes of value, least significant first: 0x1234 with width 2 gives 0x34
// 0x12.
void put_le(base::Bytes& out, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

}  // namespace

std::string_view isoform_error_name(IsoformError e) {
  switch (e) {
    case IsoformError::IdNotAscending:
      return "IdNotAscending";
    case IsoformError::IdOutOfRange:
      return "IdOutOfRange";
    case IsoformError::BadFixedWidth:
      return "BadFixedWidth";
    case IsoformError::LengthTooLarge:
      return "LengthTooLarge";
  }
  // Reached only for a value outside the four enumerators, which is then reported as IdOutOfRange.
  return "IdOutOfRange";
}

void put_leb128(base::Bytes& out, std::uint64_t value) {
  // Seven bits per byte, low groups first, with the high bit set on all but the last byte: 300
  // gives 0xAC 0x02, and any value below 0x80 takes one byte.
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

std::expected<void, IsoformError> IsoformWriter::check_id(std::uint32_t id) const {
  // Id 0 is never valid. Because m_last_id starts at 0, the first field may use any id from 1 up,
  // and a repeated id fails below as IdNotAscending.
  if (id == 0 || id > k_isoform_max_id) return std::unexpected(IsoformError::IdOutOfRange);
  if (id <= m_last_id) return std::unexpected(IsoformError::IdNotAscending);
  return {};
}

std::expected<void, IsoformError> IsoformWriter::put_bytes_field(std::uint32_t id, LengthForm form,
                                                                 base::ByteView payload) {
  const std::uint64_t n = payload.size();
  // The length check comes before the id check, so an oversized payload reports LengthTooLarge
  // even when the id is also bad. Varint lengths have no limit here.
  if ((form == LengthForm::U16 && n > 0xFFFF) || (form == LengthForm::U32 && n > 0xFFFFFFFFu))
    return std::unexpected(IsoformError::LengthTooLarge);
  if (auto ok = check_id(id); !ok) return ok;

  // Wire types 4, 5 and 6 follow LengthForm: id 2 with Varint gives tag (2 << 3) | 4 = 20, the
  // single byte 0x14.
  const std::uint32_t wire_type = form == LengthForm::Varint ? 4 : form == LengthForm::U16 ? 5 : 6;
  put_leb128(m_buffer, (std::uint64_t{id} << 3) | wire_type);
  // Recorded only after every check has passed, so the next field must use a larger id.
  m_last_id = id;
  switch (form) {
    case LengthForm::Varint:
      put_leb128(m_buffer, n);
      break;
    case LengthForm::U16:
      put_le(m_buffer, n, 2);
      break;
    case LengthForm::U32:
      put_le(m_buffer, n, 4);
      break;
  }
  m_buffer.insert(m_buffer.end(), payload.begin(), payload.end());
  return {};
}

std::expected<void, IsoformError> IsoformWriter::put_fixed_field(std::uint32_t id,
                                                                 base::ByteView payload) {
  std::uint32_t wire_type = 0;
  // The width picks wire type 0 to 3: an 8-byte payload under id 1 gets tag (1 << 3) | 3 = 0x0B.
  switch (payload.size()) {
    case 1:
      wire_type = 0;
      break;
    case 2:
      wire_type = 1;
      break;
    case 4:
      wire_type = 2;
      break;
    case 8:
      wire_type = 3;
      break;
    default:
      return std::unexpected(IsoformError::BadFixedWidth);
  }
  if (auto ok = check_id(id); !ok) return ok;
  put_leb128(m_buffer, (std::uint64_t{id} << 3) | wire_type);
  m_last_id = id;
  m_buffer.insert(m_buffer.end(), payload.begin(), payload.end());
  return {};
}

std::expected<base::JsonValue, std::string> canonical_json(const base::JsonValue& value) {
  using T = base::JsonValue::value_t;
  // Floats are refused anywhere in the tree and arrays keep their order. Strings, integers,
  // booleans and null fall to default and are copied as they are.
  switch (value.type()) {
    case T::number_float:
      return std::unexpected(std::string(k_float_unsupported));
    case T::array: {
      base::JsonValue out = base::JsonValue::array();
      for (const auto& e : value) {
        KARVEL_TRY_ASSIGN(auto c, canonical_json(e));
        out.push_back(std::move(c));
      }
      return out;
    }
    case T::object: {
      using Entry = std::pair<const std::string*, const base::JsonValue*>;
      // Pointers into value avoid copying subtrees while sorting; they stay valid because value is
      // not changed during the call.
      std::vector<Entry> entries;
      entries.reserve(value.size());
      for (auto it = value.begin(); it != value.end(); ++it) entries.emplace_back(&it.key(), &*it);
      // Sorting before recursing fixes which float is reported first: the one under the
      // bytewise-smallest key.
      std::sort(entries.begin(), entries.end(),
                [](const Entry& a, const Entry& b) { return bytewise_less(*a.first, *b.first); });
      base::JsonValue out = base::JsonValue::object();
      for (const auto& [key, member] : entries) {
        KARVEL_TRY_ASSIGN(auto c, canonical_json(*member));
        out[*key] = std::move(c);
      }
      return out;
    }
    default:
      return value;
  }
}

std::string write_compact_json(const base::JsonValue& value) {
  return base::write_json_compact(value);
}

}  // namespace karvel::protocol
