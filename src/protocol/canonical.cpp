#include "protocol/canonical.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "base/error.hpp"

namespace karvel::protocol {
namespace {

bool bytewise_less(const std::string& a, const std::string& b) {
  const std::size_t n = std::min(a.size(), b.size());
  const int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
  return c != 0 ? c < 0 : a.size() < b.size();
}

void put_le(base::Bytes& out, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void write_value(std::string& out, const base::JsonValue& v) {
  using T = base::JsonValue::value_t;
  switch (v.type()) {
    case T::null:
      out += "null";
      return;
    case T::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case T::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      return;
    case T::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      return;
    case T::number_float:
      out += format_json_float(v.get<double>());
      return;
    case T::string:
      put_json_string(out, v.get_ref<const std::string&>());
      return;
    case T::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        write_value(out, e);
      }
      out += ']';
      return;
    }
    case T::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, e] : v.items()) {
        if (!first) out += ',';
        first = false;
        put_json_string(out, key);
        out += ':';
        write_value(out, e);
      }
      out += '}';
      return;
    }
    case T::binary:
    case T::discarded:
      // Not part of the JSON value model; nothing in the protocol produces them.
      out += "null";
      return;
  }
}

}  // namespace

std::string_view isoform_error_name(IsoformError e) {
  switch (e) {
    case IsoformError::IdNotAscending: return "IdNotAscending";
    case IsoformError::IdOutOfRange: return "IdOutOfRange";
    case IsoformError::BadFixedWidth: return "BadFixedWidth";
    case IsoformError::LengthTooLarge: return "LengthTooLarge";
  }
  return "IdOutOfRange";
}

void put_leb128(base::Bytes& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

std::expected<void, IsoformError> IsoformWriter::check_id(std::uint32_t id) const {
  if (id == 0 || id > k_isoform_max_id) return std::unexpected(IsoformError::IdOutOfRange);
  if (id <= m_last_id) return std::unexpected(IsoformError::IdNotAscending);
  return {};
}

std::expected<void, IsoformError> IsoformWriter::put_bytes_field(std::uint32_t id, LengthForm form,
                                                                 base::ByteView payload) {
  const std::uint64_t n = payload.size();
  if ((form == LengthForm::U16 && n > 0xFFFF) || (form == LengthForm::U32 && n > 0xFFFFFFFFu))
    return std::unexpected(IsoformError::LengthTooLarge);
  if (auto ok = check_id(id); !ok) return ok;

  const std::uint32_t wire_type = form == LengthForm::Varint ? 4 : form == LengthForm::U16 ? 5 : 6;
  put_leb128(m_buffer, (std::uint64_t{id} << 3) | wire_type);
  m_last_id = id;
  switch (form) {
    case LengthForm::Varint: put_leb128(m_buffer, n); break;
    case LengthForm::U16: put_le(m_buffer, n, 2); break;
    case LengthForm::U32: put_le(m_buffer, n, 4); break;
  }
  m_buffer.insert(m_buffer.end(), payload.begin(), payload.end());
  return {};
}

std::expected<void, IsoformError> IsoformWriter::put_fixed_field(std::uint32_t id,
                                                                 base::ByteView payload) {
  std::uint32_t wire_type = 0;
  switch (payload.size()) {
    case 1: wire_type = 0; break;
    case 2: wire_type = 1; break;
    case 4: wire_type = 2; break;
    case 8: wire_type = 3; break;
    default: return std::unexpected(IsoformError::BadFixedWidth);
  }
  if (auto ok = check_id(id); !ok) return ok;
  put_leb128(m_buffer, (std::uint64_t{id} << 3) | wire_type);
  m_last_id = id;
  m_buffer.insert(m_buffer.end(), payload.begin(), payload.end());
  return {};
}

std::expected<base::JsonValue, std::string> canonical_json(const base::JsonValue& value) {
  using T = base::JsonValue::value_t;
  switch (value.type()) {
    case T::number_float:
      return std::unexpected(std::string(k_float_unsupported));
    case T::array: {
      base::JsonValue out = base::JsonValue::array();
      for (const auto& e : value) {
        TRY_ASSIGN(auto c, canonical_json(e));
        out.push_back(std::move(c));
      }
      return out;
    }
    case T::object: {
      using Entry = std::pair<const std::string*, const base::JsonValue*>;
      std::vector<Entry> entries;
      entries.reserve(value.size());
      for (auto it = value.begin(); it != value.end(); ++it) entries.emplace_back(&it.key(), &*it);
      std::sort(entries.begin(), entries.end(),
                [](const Entry& a, const Entry& b) { return bytewise_less(*a.first, *b.first); });
      base::JsonValue out = base::JsonValue::object();
      for (const auto& [key, member] : entries) {
        TRY_ASSIGN(auto c, canonical_json(*member));
        out[*key] = std::move(c);
      }
      return out;
    }
    default:
      return value;
  }
}

void put_json_string(std::string& out, std::string_view text) {
  static constexpr char k_hex[] = "0123456789abcdef";
  out += '"';
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += k_hex[c >> 4];
          out += k_hex[c & 0x0F];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

std::string write_compact_json(const base::JsonValue& value) {
  std::string out;
  write_value(out, value);
  return out;
}

std::string format_json_float(double value) {
  if (!std::isfinite(value)) return "null";
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";

  // Shortest round-trip digits and exponent from the scientific form "d.ddde±XX".
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.erase(0, 1);
  }
  const auto e_pos = sci.find('e');
  std::string digits = sci.substr(0, e_pos);
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  const int exponent = std::stoi(sci.substr(e_pos + 1));

  const double magnitude = std::fabs(value);
  if (magnitude >= 1e-5 && magnitude < 1e16) {
    const int point = exponent + 1;  // digits before the decimal point
    if (point <= 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-point), '0');
      out += digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
      out += digits;
      out.append(static_cast<std::size_t>(point) - digits.size(), '0');
      out += ".0";
    } else {
      out += digits.substr(0, static_cast<std::size_t>(point));
      out += '.';
      out += digits.substr(static_cast<std::size_t>(point));
    }
    return out;
  }
  out += digits.front();
  if (digits.size() > 1) {
    out += '.';
    out += digits.substr(1);
  }
  out += 'e';
  out += exponent < 0 ? '-' : '+';
  out += std::to_string(exponent < 0 ? -exponent : exponent);
  return out;
}

}  // namespace karvel::protocol
