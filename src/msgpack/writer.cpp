/*
 * Encodes values as MessagePack by appending bytes to m_out, picking for each integer and length
 * the shortest form that holds it. write_length serves the str, bin, array and map families, each
 * passing its own codes; write_json walks a JSON tree and maps each type onto these writers.
 * Failures go through fail(), which keeps only the first message while writing carries on, with
 * nil written in place of values that have no form.
 */
#include "msgpack/writer.hpp"

#include <fmt/format.h>

#include <bit>
#include <cstring>

#include "base/utf8.hpp"

namespace karvel::msgpack {

namespace {

// JSON values deeper than this are refused instead of recursing further; the readers of
// this system refuse them at the same depth anyway.
constexpr std::size_t k_max_json_depth = 1024;

}  // namespace

void Writer::put_be(std::uint64_t value, int width) {
  // Big-endian, most significant byte first: value 0x1234 with width 2 gives 0x12, 0x34; a width
  // of 1 keeps only the low byte.
  for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) {
    put(static_cast<std::uint8_t>(value >> shift));
  }
}

void Writer::fail(std::string text) {
  // Later failures are dropped, so error() reports the first cause.
  if (!m_error) m_error = std::move(text);
}

void Writer::write_nil() {
  put(0xc0);
}

void Writer::write_bool(bool value) {
  put(value ? 0xc3 : 0xc2);
}

void Writer::write_uint(std::uint64_t value) {
  // Values up to 0x7f are their own single byte; 200 becomes 0xcc 0xc8, and 70000 takes the 4-byte
  // form 0xce.
  if (value < 0x80) {
    put(static_cast<std::uint8_t>(value));
  } else if (value <= 0xff) {
    put(0xcc);
    put_be(value, 1);
  } else if (value <= 0xffff) {
    put(0xcd);
    put_be(value, 2);
  } else if (value <= 0xffffffff) {
    put(0xce);
    put_be(value, 4);
  } else {
    put(0xcf);
    put_be(value, 8);
  }
}

void Writer::write_int(std::int64_t value) {
  if (value >= 0) {
    write_uint(static_cast<std::uint64_t>(value));
    return;
  }
  // The two's-complement bits are written, and put_be keeps only the low bytes: -200 falls below
  // -128, so it becomes 0xd1 0xff 0x38.
  const auto bits = static_cast<std::uint64_t>(value);
  if (value >= -32) {
    put(static_cast<std::uint8_t>(bits));  // negative fixint 0xe0..0xff
  } else if (value >= -128) {
    put(0xd0);
    put_be(bits, 1);
  } else if (value >= -32768) {
    put(0xd1);
    put_be(bits, 2);
  } else if (value >= -2147483648LL) {
    put(0xd2);
    put_be(bits, 4);
  } else {
    put(0xd3);
    put_be(bits, 8);
  }
}

void Writer::write_float64(double value) {
  put(0xcb);
  put_be(std::bit_cast<std::uint64_t>(value), 8);
}

void Writer::write_length(std::size_t n, std::size_t fix_limit, std::uint8_t fix_base,
                          std::uint8_t code8, std::uint8_t code16, std::uint8_t code32,
                          std::string_view what) {
  // The fix form ORs n into the base: a 5-byte string gives 0xa5. bin passes fix_limit 0 and so
  // never uses it; arrays and maps pass code8 0, having no 8-bit form, and go from fix straight to
  // 16-bit.
  if (n < fix_limit) {
    put(static_cast<std::uint8_t>(fix_base | n));
  } else if (code8 != 0 && n <= 0xff) {
    put(code8);
    put_be(n, 1);
  } else if (n <= 0xffff) {
    put(code16);
    put_be(n, 2);
  } else if (n <= 0xffffffff) {
    put(code32);
    put_be(n, 4);
  } else {
    // Lengths beyond 32 bits record a failure but still write the largest 32-bit header, so
    // writing continues.
    fail(fmt::format("{} of length {} is too long for MessagePack", what, n));
    put(code32);
    put_be(0xffffffff, 4);
  }
}

void Writer::write_str(std::string_view text) {
  // A peer refuses text that is not UTF-8; refuse it here, where the caller can be told.
  if (auto valid = base::check_utf8(base::as_bytes(text)); !valid)
    fail(fmt::format("text is not valid UTF-8: {}", valid.error().message()));
  write_length(text.size(), 32, 0xa0, 0xd9, 0xda, 0xdb, "string");
  m_out.insert(m_out.end(), text.begin(), text.end());
}

void Writer::write_bin(base::ByteView bytes) {
  write_length(bytes.size(), 0, 0, 0xc4, 0xc5, 0xc6, "byte string");
  m_out.insert(m_out.end(), bytes.begin(), bytes.end());
}

void Writer::write_uuid(const base::Uuid& id) {
  // The length is always 16, so the bin 8 header is written directly without write_length.
  put(0xc4);
  put(16);
  m_out.insert(m_out.end(), id.bytes.begin(), id.bytes.end());
}

void Writer::write_array_header(std::size_t count) {
  write_length(count, 16, 0x90, 0, 0xdc, 0xdd, "array");
}

void Writer::write_map_header(std::size_t count) {
  write_length(count, 16, 0x80, 0, 0xde, 0xdf, "map");
}

void Writer::write_json(const base::JsonValue& value) {
  write_json_at(value, 0);
}

void Writer::write_json_at(const base::JsonValue& value, std::size_t depth) {
  using Type = base::JsonValue::value_t;
  // The top value is depth 0, so values at depths 0 to 1023 are written and one at 1024 becomes
  // nil.
  if (depth >= k_max_json_depth) {
    fail("JSON value nested too deeply");
    write_nil();
    return;
  }
  switch (value.type()) {
    case Type::null:
      write_nil();
      return;
    case Type::boolean:
      write_bool(value.get<bool>());
      return;
    case Type::number_unsigned:
      write_uint(value.get<std::uint64_t>());
      return;
    case Type::number_integer:
      write_int(value.get<std::int64_t>());
      return;
    case Type::number_float:
      write_float64(value.get<double>());
      return;
    case Type::string:
      write_str(value.get_ref<const std::string&>());
      return;
    case Type::array:
      // The header takes the size first; a nested value that fails is still written as nil, so the
      // element count stays right.
      write_array_header(value.size());
      for (const auto& element : value) write_json_at(element, depth + 1);
      return;
    case Type::object:
      write_map_header(value.size());
      for (const auto& [key, member] : value.items()) {
        write_str(key);
        write_json_at(member, depth + 1);
      }
      return;
    case Type::binary:
      // Binary and discarded values record a failure and write nil so the surrounding container
      // keeps its count.
      fail("a binary JSON value has no MessagePack form here");
      write_nil();
      return;
    case Type::discarded:
      fail("a discarded JSON value cannot be written");
      write_nil();
      return;
  }
}

}  // namespace karvel::msgpack
