#pragma once
// TOML 1.0 documents: the value tree, its byte spans, and the document parser.
//
// Tables keep their keys in document order. Every value and key that came from the text
// carries its byte span in it; tables that the text only implies (parents of a header or
// of a dotted key) and the root have none. A `[name]` table is told from an inline table,
// and an `[[name]]` array from an inline array.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace karvel::base {

// Half-open byte range [begin, end) in the document text.
struct TomlSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool operator==(const TomlSpan&) const = default;
};

struct TomlDate {
  std::int32_t year = 0;
  std::uint8_t month = 0;  // 1..12
  std::uint8_t day = 0;    // 1..31, valid for the month
  bool operator==(const TomlDate&) const = default;
};

struct TomlTime {
  std::uint8_t hour = 0;
  std::uint8_t minute = 0;
  std::uint8_t second = 0;           // 0..60
  std::uint32_t nanosecond = 0;      // digits past the ninth are dropped
  std::uint8_t fraction_digits = 0;  // as written, at most 9; 0 when there was no fraction
  bool operator==(const TomlTime&) const = default;
};

// Offset date-time (date, time, offset), local date-time (date, time), local date, local time.
struct TomlDatetime {
  std::optional<TomlDate> date;
  std::optional<TomlTime> time;
  std::optional<std::int16_t> offset_minutes;  // east of UTC
  bool offset_is_z = false;                    // the offset was written as Z

  bool operator==(const TomlDatetime&) const = default;

  // RFC 3339 form: "1979-05-27T07:32:00.5-07:00", "1979-05-27", "07:32:00", "...Z"; the
  // separator is always T, the fraction has no trailing zeros and is left out when zero.
  std::string to_string() const;
};

enum class TomlKind {
  string,
  integer,
  floating,
  boolean,
  datetime,
  array,            // [1, 2]
  inline_table,     // { a = 1 }
  table,            // the root, a [name] section, a dotted-key or implied table
  array_of_tables,  // [[name]] sections
};

// Lower-case name of a kind ("string", "inline table", "array of tables", ...).
std::string_view toml_kind_name(TomlKind kind);

// How a table of kind `table` came to be. The parser needs it to refuse re-opened tables;
// a writer can use it to keep the layout.
enum class TomlTableOrigin { root, header, implied, dotted, inline_table };

class TomlValue;
struct TomlEntry;

class TomlTable {
 public:
  // Defined below, once TomlEntry is complete.
  TomlTable();
  explicit TomlTable(TomlTableOrigin origin);
  TomlTable(const TomlTable&);
  TomlTable(TomlTable&&) noexcept;
  TomlTable& operator=(const TomlTable&);
  TomlTable& operator=(TomlTable&&) noexcept;
  ~TomlTable();

  TomlTableOrigin origin() const { return m_origin; }
  void set_origin(TomlTableOrigin origin) { m_origin = origin; }

  // Entries in document order.
  const std::vector<TomlEntry>& entries() const { return m_entries; }
  std::vector<TomlEntry>& entries() { return m_entries; }
  std::size_t size() const;
  bool empty() const;

  // The value under key, or nullptr.
  const TomlValue* find(std::string_view key) const;
  TomlValue* find(std::string_view key);
  const TomlEntry* find_entry(std::string_view key) const;
  TomlEntry* find_entry(std::string_view key);

  // Appends an entry; the caller makes sure the key is new.
  TomlEntry& append(std::string key, std::optional<TomlSpan> key_span, TomlValue value);

 private:
  std::vector<TomlEntry> m_entries;
  TomlTableOrigin m_origin = TomlTableOrigin::root;
};

class TomlValue {
 public:
  using Array = std::vector<TomlValue>;

  // A boolean false without span; mostly a moved-from placeholder.
  TomlValue() = default;

  static TomlValue string(std::string s, std::optional<TomlSpan> span = {});
  static TomlValue integer(std::int64_t i, std::optional<TomlSpan> span = {});
  static TomlValue floating(double d, std::optional<TomlSpan> span = {});
  static TomlValue boolean(bool b, std::optional<TomlSpan> span = {});
  static TomlValue datetime(TomlDatetime dt, std::optional<TomlSpan> span = {});
  // kind is array or array_of_tables.
  static TomlValue array(Array items, TomlKind kind = TomlKind::array,
                         std::optional<TomlSpan> span = {});
  // kind is table or inline_table.
  static TomlValue table(TomlTable t, TomlKind kind = TomlKind::table,
                         std::optional<TomlSpan> span = {});

  TomlKind kind() const { return m_kind; }
  bool is_string() const { return m_kind == TomlKind::string; }
  bool is_integer() const { return m_kind == TomlKind::integer; }
  bool is_float() const { return m_kind == TomlKind::floating; }
  bool is_bool() const { return m_kind == TomlKind::boolean; }
  bool is_datetime() const { return m_kind == TomlKind::datetime; }
  // A [name] table or an inline table.
  bool is_table() const { return m_kind == TomlKind::table || m_kind == TomlKind::inline_table; }
  // An inline array or an array of tables.
  bool is_array() const { return m_kind == TomlKind::array || m_kind == TomlKind::array_of_tables; }

  const std::optional<TomlSpan>& span() const { return m_span; }
  void set_span(std::optional<TomlSpan> span) { m_span = span; }

  // Checked accessors: they throw std::bad_variant_access on the wrong kind (a bug).
  const std::string& as_string() const { return std::get<std::string>(m_data); }
  std::string& as_string() { return std::get<std::string>(m_data); }
  std::int64_t as_integer() const { return std::get<std::int64_t>(m_data); }
  double as_float() const { return std::get<double>(m_data); }
  bool as_bool() const { return std::get<bool>(m_data); }
  const TomlDatetime& as_datetime() const { return std::get<TomlDatetime>(m_data); }
  const Array& as_array() const { return std::get<Array>(m_data); }
  Array& as_array() { return std::get<Array>(m_data); }
  const TomlTable& as_table() const { return std::get<TomlTable>(m_data); }
  TomlTable& as_table() { return std::get<TomlTable>(m_data); }

  // Pointer accessors: nullptr on any other kind.
  const std::string* get_string() const { return std::get_if<std::string>(&m_data); }
  const std::int64_t* get_integer() const { return std::get_if<std::int64_t>(&m_data); }
  const bool* get_bool() const { return std::get_if<bool>(&m_data); }
  const TomlTable* get_table() const { return std::get_if<TomlTable>(&m_data); }
  const Array* get_array() const { return std::get_if<Array>(&m_data); }

  // The value under key when this is a table, else nullptr.
  const TomlValue* find(std::string_view key) const;
  // Follows keys through nested tables; nullptr when a step is absent or not a table.
  const TomlValue* find_path(std::initializer_list<std::string_view> keys) const;

 private:
  using Data =
      std::variant<bool, std::string, std::int64_t, double, TomlDatetime, Array, TomlTable>;
  TomlValue(TomlKind kind, Data data, std::optional<TomlSpan> span);

  TomlKind m_kind = TomlKind::boolean;
  std::optional<TomlSpan> m_span;
  Data m_data;
};

struct TomlEntry {
  std::string key;
  std::optional<TomlSpan> key_span;
  TomlValue value;
};

inline TomlTable::TomlTable() = default;
inline TomlTable::TomlTable(TomlTableOrigin origin) : m_origin(origin) {}
inline TomlTable::TomlTable(const TomlTable&) = default;
inline TomlTable::TomlTable(TomlTable&&) noexcept = default;
inline TomlTable& TomlTable::operator=(const TomlTable&) = default;
inline TomlTable& TomlTable::operator=(TomlTable&&) noexcept = default;
inline TomlTable::~TomlTable() = default;

// A parse or reading error. With the document attached and a span, display() renders
//   TOML parse error at line L, column C
//     |
//   L | <the line>
//     |     ^^^
//   <message>
// Otherwise display() is the message, then " in `a.b`" when the key path is not empty.
struct TomlError {
  std::string message;
  std::optional<TomlSpan> span;
  std::vector<std::string> key_path;  // outermost first; array elements add nothing
  std::optional<std::string> document;

  explicit TomlError(std::string msg, std::optional<TomlSpan> at = {})
      : message(std::move(msg)), span(at) {}

  std::string display() const;
};

template <class T>
using TomlResult = std::expected<T, TomlError>;

// 1-based line and column (in characters) of a byte offset in text.
struct TomlPosition {
  std::size_t line = 1;
  std::size_t column = 1;
};
TomlPosition toml_position(std::string_view text, std::size_t offset);

// Deepest nesting of tables and arrays that the parser accepts.
inline constexpr std::size_t k_toml_max_depth = 128;

// Parses a whole TOML 1.0 document into its root table (kind table, no span). The error
// has the document text attached. Repeated keys and re-opened tables give "duplicate key
// `{}` in table `{}`", or "duplicate key `{}` in document root" at the top level.
[[nodiscard]] TomlResult<TomlValue> parse_toml(std::string_view text);

}  // namespace karvel::base
