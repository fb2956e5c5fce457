/*
 * Parses JSON text by recursive descent, using a byte cursor (m_pos) over a borrowed string_view
 * and a nesting counter (m_depth). read_value_at_depth looks at the first byte that is not
 * whitespace and hands off to the identifier, string, number or container readers. Arrays and
 * objects take a depth level through enter_container and then walk their members with
 * next_element, or with next_key and read_colon. On a failure the early return skips
 * leave_container and leaves m_pos wherever it stopped, so a reader is not reused after an error.
 * Every error gets its line and column from positioned, which works from a byte index.
 */
#include "base/json_parse.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "base/hex.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "base/value_text.hpp"

namespace karvel::base {
namespace {

// The fixed texts of the syntax errors; positioned appends " at line L column C" to one of them.
constexpr std::string_view k_eof_list = "EOF while parsing a list";
constexpr std::string_view k_eof_object = "EOF while parsing an object";
constexpr std::string_view k_eof_string = "EOF while parsing a string";
constexpr std::string_view k_eof_value = "EOF while parsing a value";
constexpr std::string_view k_expected_colon = "expected `:`";
constexpr std::string_view k_expected_list_comma = "expected `,` or `]`";
constexpr std::string_view k_expected_object_comma = "expected `,` or `}`";
constexpr std::string_view k_expected_ident = "expected ident";
constexpr std::string_view k_expected_value = "expected value";
constexpr std::string_view k_key_must_be_string = "key must be a string";
constexpr std::string_view k_invalid_escape = "invalid escape";
constexpr std::string_view k_invalid_code_point = "invalid unicode code point";
constexpr std::string_view k_lone_surrogate = "lone leading surrogate in hex escape";
constexpr std::string_view k_end_of_hex_escape = "unexpected end of hex escape";
constexpr std::string_view k_control_character =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view k_invalid_number = "invalid number";
constexpr std::string_view k_number_out_of_range = "number out of range";
constexpr std::string_view k_trailing_comma = "trailing comma";
constexpr std::string_view k_trailing_characters = "trailing characters";
constexpr std::string_view k_recursion_limit = "recursion limit exceeded";

// Accepts ASCII '0' to '9' only, the only digits JSON numbers allow.
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// The double of mantissa digits (no point, may have leading zeros) times 10^exponent, or
// nullopt when it is too large for a binary64. Tiny values become zero.
[[nodiscard]] std::optional<double> decimal_to_double(std::string_view digits,
                                                      std::int64_t exponent) {
  // Leading zeros are stripped so that the digit count gives the order of magnitude. For example,
  // "00125" with exponent -2 becomes "125", giving magnitude 3-1-2 = 0, so the value 1.25 lies in
  // [1, 10).
  std::size_t first = digits.find_first_not_of('0');
  if (first == std::string_view::npos) return 0.0;
  digits.remove_prefix(first);
  // The value lies in [10^magnitude, 10^(magnitude+1)).
  const std::int64_t magnitude = static_cast<std::int64_t>(digits.size()) - 1 + exponent;
  // These values lie far outside binary64's range (about 1.8e308 down to 4.9e-324), so the result
  // is known without converting. Between the two cutoffs, from_chars decides.
  if (magnitude > 310) return std::nullopt;
  if (magnitude < -400) return 0.0;
  // Builds text such as "125e-2", which from_chars converts with correct rounding in its default
  // general format.
  std::string text(digits);
  text += 'e';
  text += std::to_string(exponent);
  double value = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars reports both overflow and underflow this way, and the sign of magnitude tells the
  // two apart.
  if (res.ec == std::errc::result_out_of_range) {
    if (magnitude > 0) return std::nullopt;
    return 0.0;
  }
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

}  // namespace

std::string JsonError::to_string() const {
  if (!has_position()) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

namespace {

// Maps each value type to the ValueDescription used in error texts. Any type tag not listed falls
// to bytes.
ValueDescription description_of(const JsonValue& value) {
  switch (value.type()) {
    case JsonValue::value_t::null:
      return ValueDescription::null();
    case JsonValue::value_t::boolean:
      return ValueDescription::boolean_value(value.get<bool>());
    case JsonValue::value_t::number_unsigned:
      return ValueDescription::unsigned_int(value.get<std::uint64_t>());
    case JsonValue::value_t::number_integer:
      return ValueDescription::signed_int(value.get<std::int64_t>());
    case JsonValue::value_t::number_float:
      return ValueDescription::floating(value.get<double>());
    case JsonValue::value_t::string:
      return ValueDescription::str(value.get_ref<const std::string&>());
    case JsonValue::value_t::array:
      return ValueDescription::seq();
    case JsonValue::value_t::object:
      return ValueDescription::map();
    default:
      return ValueDescription::bytes();
  }
}

}  // namespace

std::string describe_json_value(const JsonValue& value) {
  return description_of(value).describe();
}

// Shares description_of with describe_json_value, so both name values the same way. The error has
// no position; read_string_value adds one.
JsonError json_invalid_type(const JsonValue& value, std::string_view expected) {
  return JsonError{invalid_type_text(description_of(value), expected)};
}

// ---------------------------------------------------------------------------------------
// Cursor basics

std::optional<char> JsonReader::peek() const {
  if (m_pos >= m_text.size()) return std::nullopt;
  return m_text[m_pos];
}

// Stops with m_pos on the returned byte, which is not consumed. Only the four whitespace bytes
// that JSON allows are skipped.
std::optional<char> JsonReader::skip_whitespace() {
  while (m_pos < m_text.size()) {
    char c = m_text[m_pos];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
    ++m_pos;
  }
  return std::nullopt;
}

namespace {
// The line is 1 plus the newlines before the current line's start; the column is the number of
// bytes from that start to index. For example, with "[\n  x" and index 5, the last newline is at
// 1, so the line starts at 2, the line is 2 and the column is 3.
JsonError positioned(std::string_view text, std::size_t index, std::string message) {
  std::string_view before = text.substr(0, index);
  std::size_t last_newline = before.rfind('\n');
  std::size_t start_of_line = last_newline == std::string_view::npos ? 0 : last_newline + 1;
  std::size_t line =
      1 + static_cast<std::size_t>(std::count(
              before.begin(), before.begin() + static_cast<std::ptrdiff_t>(start_of_line), '\n'));
  return JsonError{std::move(message), line, index - start_of_line};
}
}  // namespace

JsonError JsonReader::error_here(std::string message) const {
  return positioned(m_text, m_pos, std::move(message));
}

// Counts the peeked byte as consumed, clamped to the text's end. At the end this equals
// error_here, which is why an empty text reports column 0.
JsonError JsonReader::error_at_peek(std::string message) const {
  return positioned(m_text, std::min(m_text.size(), m_pos + 1), std::move(message));
}

// The check fails when m_depth already holds 127. Starting from 0, the 128th nested bracket is
// refused while it is still unconsumed, so the error column includes that bracket.
JsonResult<void> JsonReader::enter_container() {
  if (m_depth + 1 >= k_json_max_depth)
    return std::unexpected(error_at_peek(std::string(k_recursion_limit)));
  ++m_depth;
  return {};
}

// Any byte other than whitespace after the value fails, and the error is positioned on that byte.
JsonResult<void> JsonReader::finish() {
  if (skip_whitespace()) return std::unexpected(error_at_peek(std::string(k_trailing_characters)));
  return {};
}

// ---------------------------------------------------------------------------------------
// Values

JsonResult<JsonValue> JsonReader::read_value() {
  return read_value_at_depth();
}

// The first letter is consumed here, and read_ident matches the rest. For example, "nulx" fails
// with "expected ident" at column 4, after the mismatched byte.
JsonResult<JsonValue> JsonReader::read_value_at_depth() {
  auto c = skip_whitespace();
  if (!c) return std::unexpected(error_at_peek(std::string(k_eof_value)));
  switch (*c) {
    case 'n':
      advance();
      KARVEL_TRY(read_ident("ull"));
      return JsonValue(nullptr);
    case 't':
      advance();
      KARVEL_TRY(read_ident("rue"));
      return JsonValue(true);
    case 'f':
      advance();
      KARVEL_TRY(read_ident("alse"));
      return JsonValue(false);
    case '"': {
      advance();
      KARVEL_TRY_ASSIGN(std::string s, read_string_body());
      return JsonValue(std::move(s));
    }
    // The depth is taken before the bracket is consumed so that a recursion error points at the
    // bracket. leave_container runs only when the container was read without error.
    case '[': {
      KARVEL_TRY(enter_container());
      advance();
      KARVEL_TRY_ASSIGN(JsonValue v, read_array());
      leave_container();
      return v;
    }
    case '{': {
      KARVEL_TRY(enter_container());
      advance();
      KARVEL_TRY_ASSIGN(JsonValue v, read_object());
      leave_container();
      return v;
    }
    default:
      // read_number expects m_pos still on the '-' or the first digit.
      if (*c == '-' || is_digit(*c)) return read_number();
      return std::unexpected(error_at_peek(std::string(k_expected_value)));
  }
}

// A string is returned as decoded text. Anything else is turned into a type error whose
// description matches what stands there.
JsonResult<std::string> JsonReader::read_string_value(std::string_view expected) {
  auto c = skip_whitespace();
  if (!c) return std::unexpected(error_at_peek(std::string(k_eof_value)));
  if (*c == '"') {
    advance();
    return read_string_body();
  }
  JsonValue found;
  switch (*c) {
    // Arrays and objects are not read. An empty container of that type stands in for the
    // description ("sequence" or "map"), and the position stays before the bracket.
    case '[':
      found = JsonValue::array();
      break;
    case '{':
      found = JsonValue::object();
      break;
    case 'n':
    case 't':
    case 'f':
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': {
      // A scalar is read whole first, so its own syntax errors come first.
      KARVEL_TRY_ASSIGN(found, read_value_at_depth());
      break;
    }
    default:
      // Bytes that cannot start any value give the syntax error, not a type error.
      return std::unexpected(error_at_peek(std::string(k_expected_value)));
  }
  // The position comes after the scalar was read, or before the bracket of a container.
  JsonError e = json_invalid_type(found, expected);
  return std::unexpected(error_here(std::move(e.message)));
}

// Each byte is consumed before it is compared, so a mismatch or the end of text is reported after
// the last byte looked at.
JsonResult<void> JsonReader::read_ident(std::string_view rest) {
  for (char expected : rest) {
    if (m_pos >= m_text.size()) return std::unexpected(error_here(std::string(k_eof_value)));
    char got = m_text[m_pos++];
    if (got != expected) return std::unexpected(error_here(std::string(k_expected_ident)));
  }
  return {};
}

// ---------------------------------------------------------------------------------------
// Arrays and objects

JsonResult<bool> JsonReader::next_element(bool& first) {
  auto c = skip_whitespace();
  if (!c) return std::unexpected(error_at_peek(std::string(k_eof_list)));
  if (*c == ']') return false;
  if (first) {
    first = false;
    return true;
  }
  if (*c != ',') return std::unexpected(error_at_peek(std::string(k_expected_list_comma)));
  advance();
  auto after = skip_whitespace();
  if (!after) return std::unexpected(error_at_peek(std::string(k_eof_value)));
  if (*after == ']') return std::unexpected(error_at_peek(std::string(k_trailing_comma)));
  return true;
}

// The opening quote of the key is consumed here and the key is decoded by read_string_body. "{}"
// returns nullopt on the first call. After the first key, only ',' or '}' may follow a value.
JsonResult<std::optional<std::string>> JsonReader::next_key(bool& first) {
  auto c = skip_whitespace();
  if (!c) return std::unexpected(error_at_peek(std::string(k_eof_object)));
  if (*c == '}') return std::optional<std::string>();
  if (first) {
    first = false;
    if (*c != '"') return std::unexpected(error_at_peek(std::string(k_key_must_be_string)));
  } else if (*c == ',') {
    advance();
    auto after = skip_whitespace();
    if (!after) return std::unexpected(error_at_peek(std::string(k_eof_value)));
    if (*after == '}') return std::unexpected(error_at_peek(std::string(k_trailing_comma)));
    if (*after != '"') return std::unexpected(error_at_peek(std::string(k_key_must_be_string)));
  } else {
    return std::unexpected(error_at_peek(std::string(k_expected_object_comma)));
  }
  advance();
  KARVEL_TRY_ASSIGN(std::string key, read_string_body());
  return std::optional<std::string>(std::move(key));
}

JsonResult<void> JsonReader::read_colon() {
  auto c = skip_whitespace();
  if (!c) return std::unexpected(error_at_peek(std::string(k_eof_object)));
  if (*c != ':') return std::unexpected(error_at_peek(std::string(k_expected_colon)));
  advance();
  return {};
}

// elements refers to array's own storage, which stays in place until the return, so each element
// is moved straight in.
JsonResult<JsonValue> JsonReader::read_array() {
  JsonValue array = JsonValue::array();
  auto& elements = array.get_ref<JsonValue::array_t&>();
  bool first = true;
  for (;;) {
    KARVEL_TRY_ASSIGN(bool more, next_element(first));
    if (!more) break;
    KARVEL_TRY_ASSIGN(JsonValue element, read_value_at_depth());
    elements.push_back(std::move(element));
  }
  // next_element stopped at this ']' without consuming it.
  advance();  // ']'
  return array;
}

// Keys and values are collected in the builder in the order met, and finish turns them into the
// object value.
JsonResult<JsonValue> JsonReader::read_object() {
  JsonObjectBuilder members;
  bool first = true;
  for (;;) {
    KARVEL_TRY_ASSIGN(std::optional<std::string> key, next_key(first));
    if (!key) break;
    KARVEL_TRY(read_colon());
    KARVEL_TRY_ASSIGN(JsonValue value, read_value_at_depth());
    members.set(std::move(*key), std::move(value));
  }
  advance();  // '}'
  return std::move(members).finish();
}

// ---------------------------------------------------------------------------------------
// Strings

JsonResult<std::string> JsonReader::read_string_body() {
  // Copies each run of plain bytes with one append, and decodes escapes between runs. Bytes of
  // 0x80 and above pass through here; they are checked as UTF-8 once, at the end.
  std::string out;
  std::size_t run = m_pos;  // first byte not yet copied
  for (;;) {
    while (m_pos < m_text.size()) {
      const auto c = static_cast<unsigned char>(m_text[m_pos]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++m_pos;
    }
    // The text ended before the closing quote, so the error is positioned at the end of the text.
    if (m_pos == m_text.size()) return std::unexpected(error_here(std::string(k_eof_string)));
    out.append(m_text, run, m_pos - run);
    const char c = m_text[m_pos++];
    if (c == '"') break;
    // The control byte has already been consumed, so the error column includes it.
    if (c != '\\') return std::unexpected(error_here(std::string(k_control_character)));
    KARVEL_TRY(read_escape(out));
    run = m_pos;
  }
  // The whole decoded string is validated together, so an invalid byte is reported after the
  // closing quote and not at the byte itself.
  if (!is_utf8(as_bytes(out)))
    return std::unexpected(error_here(std::string(k_invalid_code_point)));
  return out;
}

// With fewer than 4 bytes left, the cursor jumps to the end and EOF is reported there. Otherwise
// all four bytes are consumed before judging, so "invalid escape" lands after them. For example,
// "00e9" gives 0x00e9 = 233.
JsonResult<std::uint16_t> JsonReader::read_hex4() {
  if (m_text.size() - m_pos < 4) {
    m_pos = m_text.size();
    return std::unexpected(error_here(std::string(k_eof_string)));
  }
  unsigned value = 0;
  bool ok = true;
  for (int i = 0; i < 4; ++i) {
    int h = hex_digit_value(m_text[m_pos + static_cast<std::size_t>(i)]);
    if (h < 0) ok = false;
    // A bad digit's -1 is masked here, and ok already records the failure.
    value = (value << 4) | static_cast<unsigned>(h & 0xf);
  }
  m_pos += 4;
  if (!ok) return std::unexpected(error_here(std::string(k_invalid_escape)));
  return static_cast<std::uint16_t>(value);
}

JsonResult<void> JsonReader::read_escape(std::string& out) {
  if (m_pos >= m_text.size()) return std::unexpected(error_here(std::string(k_eof_string)));
  const char c = m_text[m_pos++];
  switch (c) {
    case '"':
      out += '"';
      return {};
    case '\\':
      out += '\\';
      return {};
    case '/':
      out += '/';
      return {};
    case 'b':
      out += '\b';
      return {};
    case 'f':
      out += '\f';
      return {};
    case 'n':
      out += '\n';
      return {};
    case 'r':
      out += '\r';
      return {};
    case 't':
      out += '\t';
      return {};
    case 'u':
      break;
    default:
      return std::unexpected(error_here(std::string(k_invalid_escape)));
  }
  KARVEL_TRY_ASSIGN(std::uint16_t first, read_hex4());
  if (first >= 0xdc00 && first <= 0xdfff)
    return std::unexpected(error_here(std::string(k_lone_surrogate)));
  if (first < 0xd800 || first > 0xdbff) {
    append_utf8(out, first);
    return {};
  }
  // A leading surrogate must be followed by the escape of a trailing one.
  for (char expected : {'\\', 'u'}) {
    if (m_pos >= m_text.size()) return std::unexpected(error_here(std::string(k_eof_string)));
    if (m_text[m_pos++] != expected)
      return std::unexpected(error_here(std::string(k_end_of_hex_escape)));
  }
  KARVEL_TRY_ASSIGN(std::uint16_t second, read_hex4());
  if (second < 0xdc00 || second > 0xdfff)
    return std::unexpected(error_here(std::string(k_lone_surrogate)));
  append_utf8(out,
              0x10000 + ((static_cast<std::uint32_t>(first - 0xd800) << 10) | (second - 0xdc00u)));
  return {};
}

// ---------------------------------------------------------------------------------------
// Numbers

JsonResult<JsonValue> JsonReader::read_number() {
  // The caller guarantees this byte exists and is '-' or a digit.
  const bool negative = m_text[m_pos] == '-';
  if (negative) advance();
  if (m_pos >= m_text.size()) return std::unexpected(error_here(std::string(k_eof_value)));
  const char lead = m_text[m_pos++];
  // For example, "-x" fails here with "invalid number", after the x.
  if (!is_digit(lead)) return std::unexpected(error_here(std::string(k_invalid_number)));

  // int_start is the first digit, so the sign is not part of int_digits.
  const std::size_t int_start = m_pos - 1;
  // A leading zero may not be followed by a digit. For example, "01" fails at the '1'.
  if (lead == '0') {
    if (auto c = peek(); c && is_digit(*c))
      return std::unexpected(error_at_peek(std::string(k_invalid_number)));
  } else {
    while (auto c = peek()) {
      if (!is_digit(*c)) break;
      advance();
    }
  }
  std::string_view int_digits = m_text.substr(int_start, m_pos - int_start);
  std::string_view frac_digits;
  bool is_integer = true;

  if (auto c = peek(); c && *c == '.') {
    is_integer = false;
    advance();
    const std::size_t frac_start = m_pos;
    while (auto d = peek()) {
      if (!is_digit(*d)) break;
      advance();
    }
    // A point with no digits after it fails: "1." at the end gives EOF, and "1.x" gives "invalid
    // number".
    if (m_pos == frac_start) {
      if (peek()) return std::unexpected(error_at_peek(std::string(k_invalid_number)));
      return std::unexpected(error_at_peek(std::string(k_eof_value)));
    }
    frac_digits = m_text.substr(frac_start, m_pos - frac_start);
  }

  std::int64_t exponent = 0;
  if (auto c = peek(); c && (*c == 'e' || *c == 'E')) {
    is_integer = false;
    advance();
    bool exp_negative = false;
    if (auto s = peek(); s && (*s == '+' || *s == '-')) {
      exp_negative = *s == '-';
      advance();
    }
    if (m_pos >= m_text.size()) return std::unexpected(error_here(std::string(k_eof_value)));
    const char first = m_text[m_pos++];
    if (!is_digit(first)) return std::unexpected(error_here(std::string(k_invalid_number)));
    std::int64_t value = first - '0';
    while (auto d = peek()) {
      if (!is_digit(*d)) break;
      advance();
      value = value * 10 + (*d - '0');
      // value never exceeds INT32_MAX*10+9, so the int64 cannot overflow. Once the exponent passes
      // INT32_MAX: "1e99999999999" is out of range, while "1e-99999999999" or "0e99999999999"
      // consume their digits and become a zero with the mantissa's sign.
      if (value > INT32_MAX) {
        // An exponent beyond 32 bits: infinite unless it is negative or the digits are zero.
        const bool zero = int_digits.find_first_not_of('0') == std::string_view::npos &&
                          frac_digits.find_first_not_of('0') == std::string_view::npos;
        if (!zero && !exp_negative)
          return std::unexpected(error_here(std::string(k_number_out_of_range)));
        while (auto rest = peek()) {
          if (!is_digit(*rest)) break;
          advance();
        }
        return JsonValue(negative ? -0.0 : 0.0);
      }
    }
    exponent = exp_negative ? -value : value;
  }

  // from_chars fails for more than UINT64_MAX, and such integers fall through to the float path.
  if (is_integer) {
    std::uint64_t magnitude = 0;
    auto res = std::from_chars(int_digits.data(), int_digits.data() + int_digits.size(), magnitude);
    if (res.ec == std::errc()) {
      if (!negative) return JsonValue(magnitude);
      // "-0" becomes the float -0.0, not an integer.
      if (magnitude == 0) return JsonValue(-0.0);
      if (magnitude <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
        // The unsigned subtraction wraps, and the cast gives the negative value. For example, a
        // magnitude of 9223372036854775808 gives INT64_MIN, while larger negatives go to the float
        // path.
        return JsonValue(static_cast<std::int64_t>(0 - magnitude));
      }
    }
    // Beyond 64 bits: a float.
  }

  // The fraction digits join the mantissa, and the exponent is reduced by their count. For
  // example, "12.5e3" becomes "125" with exponent 2, which is 12500.
  std::string digits;
  digits.reserve(int_digits.size() + frac_digits.size());
  digits.append(int_digits);
  digits.append(frac_digits);
  auto value = decimal_to_double(digits, exponent - static_cast<std::int64_t>(frac_digits.size()));
  if (!value) return std::unexpected(error_here(std::string(k_number_out_of_range)));
  return JsonValue(negative ? -*value : *value);
}

// ---------------------------------------------------------------------------------------

JsonResult<JsonValue> parse_json(std::string_view text) {
  // After one value, only whitespace may remain.
  JsonReader reader(text);
  KARVEL_TRY_ASSIGN(JsonValue value, reader.read_value());
  KARVEL_TRY(reader.finish());
  return value;
}

}  // namespace karvel::base
