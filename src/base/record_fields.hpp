#pragma once
// One description per record, from which every reader and writer of the record is derived.
//
// A record names itself and lists its fields once, in declared order:
//
//   struct Dest {
//     std::string host;
//     std::uint16_t port = 22;
//     std::optional<std::string> label;
//
//     static constexpr std::string_view record_name = "Dest";
//     template <class V, class Self>
//     static void describe(V& v, Self& self) {   // Self is Dest or const Dest
//       v.required("host", self.host);
//       v.defaulted("port", self.port, std::uint16_t{22});
//       v.optional("label", self.label);
//     }
//   };
//
// A visitor (a TOML, JSON or MessagePack reader or writer, the key table) walks the fields
// with these three calls. Required fields must be present in every form; a defaulted field
// takes its value when absent; an optional field (a std::optional) is left empty when absent.
// A field marked InSequence::required must be present in the positional (array) form even
// though the table form may leave it out. An absent optional field is written as null (nil)
// by the formats that write absent fields, unless it is marked Absent::left_out, which
// leaves it out of every written form. A record that sets
// `static constexpr bool refuse_unknown_fields = true;` fails on keys that name no field
// where its readers would otherwise skip them.
//
// Enumerations and tagged unions are described beside the records that hold them:
// - a unit enumeration (an `enum class` whose underlying values are 0, 1, ...) by the hook
//   `constexpr UnitVariants<N> unit_variants(E)`, found by argument-dependent lookup, that
//   gives its name and the variants' names in order;
// - a tagged union (a std::variant over described records) by the hook
//   `constexpr VariantForm variant_form(TypeTag<V>)`, declared in the namespace of its
//   alternatives, that gives its name and how the variant is tagged. Each alternative's
//   record_name is its variant name; an alternative without describe() is a unit variant.
//
// The readers and writers of each format (JSON, TOML) share the pieces below: the type
// classes that pick a value's form, the field entry of a reader and the field walk of a
// writer.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace karvel::base {

enum class InSequence { optional, required };
enum class Absent { written, left_out };

// Selects a reader or writer hook by type where the type itself cannot hold one (an
// enumeration): from_toml_item(TypeTag<Mode>, value) is found by argument-dependent lookup.
template <class T>
struct TypeTag {};

template <class T>
concept DescribedRecord = requires {
  T::record_name;
};

// Keys that name no field fail instead of being skipped.
template <class T>
inline constexpr bool refuses_unknown_fields = requires {
  requires T::refuse_unknown_fields;
};

// The name and variant names of a unit enumeration, in the order of its underlying values.
template <std::size_t N>
struct UnitVariants {
  std::string_view name;
  std::array<std::string_view, N> variants;
};

template <class E>
concept DescribedEnum = std::is_enum_v<E> && requires(E e) {
  unit_variants(e);
};

template <DescribedEnum E>
inline constexpr auto k_unit_variants = unit_variants(E{});

// The name of a unit variant ("TimedOut").
template <DescribedEnum E>
constexpr std::string_view variant_name(E value) {
  return k_unit_variants<E>.variants[static_cast<std::size_t>(value)];
}

// How a tagged union is written: internally tagged, a map holding the variant name under
// `tag` beside the variant's fields; externally tagged, a unit variant's bare name, or a
// one-entry map from the variant name to its fields.
enum class Tagging : std::uint8_t { internal, external };
struct VariantForm {
  std::string_view name;
  Tagging tagging = Tagging::external;
  std::string_view tag = {};
};

template <class T>
struct IsVariant : std::false_type {};
template <class... A>
struct IsVariant<std::variant<A...>> : std::true_type {};

template <class V>
concept DescribedVariant = IsVariant<V>::value && requires {
  variant_form(TypeTag<V>{});
};

template <DescribedVariant V>
inline constexpr VariantForm k_variant_form = variant_form(TypeTag<V>{});

// The variant names of a tagged union, in alternative order.
template <DescribedVariant V>
inline constexpr auto k_variant_names = []<std::size_t... I>(std::index_sequence<I...>) {
  return std::array<std::string_view, sizeof...(I)>{
      std::variant_alternative_t<I, V>::record_name...};
}
(std::make_index_sequence<std::variant_size_v<V>>{});

// The variant name of the alternative a tagged union holds ("GitCommit").
template <DescribedVariant V>
std::string_view variant_name(const V& value) {
  return k_variant_names<V>[value.index()];
}

// The type classes that pick the form of a field's value: a std::optional, a list (a
// std::vector), a map from text to values (ordered or not).
template <class T>
struct IsOptional : std::false_type {};
template <class E>
struct IsOptional<std::optional<E>> : std::true_type {};

template <class T>
struct IsList : std::false_type {};
template <class E, class A>
struct IsList<std::vector<E, A>> : std::true_type {};

template <class T>
struct IsTextMap : std::false_type {};
template <class E, class C, class A>
struct IsTextMap<std::map<std::string, E, C, A>> : std::true_type {};
template <class E, class H, class Q, class A>
struct IsTextMap<std::unordered_map<std::string, E, H, Q, A>> : std::true_type {};

namespace detail {

// Counts fields and finds a name's position.
struct FieldIndexVisitor {
  std::string_view name;
  std::size_t next = 0;
  std::optional<std::size_t> found = std::nullopt;

  void visit(std::string_view key) {
    if (!found && key == name) found = next;
    ++next;
  }
  template <class T>
  void required(std::string_view key, const T&) {
    visit(key);
  }
  template <class T, class D>
  void defaulted(std::string_view key, const T&, const D&) {
    visit(key);
  }
  template <class T>
  void optional(std::string_view key, const T&, InSequence = InSequence::optional,
                Absent = Absent::written) {
    visit(key);
  }
};

// Gathers the field names.
struct FieldNames {
  std::vector<std::string_view> names;

  template <class T>
  void required(std::string_view key, const T&) {
    names.push_back(key);
  }
  template <class T, class D>
  void defaulted(std::string_view key, const T&, const D&) {
    names.push_back(key);
  }
  template <class T>
  void optional(std::string_view key, const T&, InSequence = InSequence::optional,
                Absent = Absent::written) {
    names.push_back(key);
  }
};

}  // namespace detail

// A record with fields; a described record without describe() (a unit variant) has none.
template <class T>
concept HasFields = requires(detail::FieldIndexVisitor& v, const T& t) {
  T::describe(v, t);
};

// The position (0-based, declared order) of the field called name, compared whole and
// case-sensitively; nullopt for any other text.
template <DescribedRecord T>
[[nodiscard]] std::optional<std::size_t> record_field_index(std::string_view name) {
  static const T k_instance{};
  detail::FieldIndexVisitor v{name};
  T::describe(v, k_instance);
  return v.found;
}

// The number of fields of the record.
template <DescribedRecord T>
std::size_t record_field_count() {
  static const T k_instance{};
  detail::FieldIndexVisitor v{};
  T::describe(v, k_instance);
  return v.next;
}

// The names of the record's fields in declared order, gathered once.
template <DescribedRecord T>
const std::vector<std::string_view>& record_field_names() {
  static const std::vector<std::string_view> k_names = [] {
    detail::FieldNames v;
    const T probe{};
    T::describe(v, probe);
    return std::move(v.names);
  }();
  return k_names;
}

// One field as a record reader holds it: read takes the field's value (Value&&) into its
// slot, set_default fills the slot when the field is absent (empty for a required field).
template <class Value, class Result>
struct RecordReaderField {
  std::string_view key;
  bool required = false;
  bool required_in_sequence = false;
  std::function<Result(Value&&)> read;
  std::function<void()> set_default;
};

// Writes each field of a record, in declared order, through one output format; the first
// failure is kept and ends the writing. Format provides:
//   Object                     what the fields are gathered in, default-constructed empty;
//   write_absent               true to write an absent optional field (to_value gets the empty
//                              std::optional), false to leave it out;
//   to_value(const T&)         the value of a field: std::expected<V, std::string>;
//   add(Object&, key, V&&)     adds a field's value under its key.
template <class Format>
class RecordWriter {
 public:
  RecordWriter() = default;
  // Adds the fields after what object already holds.
  explicit RecordWriter(typename Format::Object object) : m_object(std::move(object)) {}

  template <class T>
  void required(std::string_view key, const T& value) {
    put(key, value);
  }
  template <class T, class D>
  void defaulted(std::string_view key, const T& value, const D&) {
    put(key, value);
  }
  template <class T>
  void optional(std::string_view key, const std::optional<T>& value,
                InSequence = InSequence::optional, Absent absent = Absent::written) {
    if constexpr (Format::write_absent) {
      if (absent == Absent::written) return put(key, value);
    }
    if (value) put(key, *value);
  }

  [[nodiscard]] std::expected<typename Format::Object, std::string> finish() && {
    if (m_error) return std::unexpected(std::move(*m_error));
    return std::move(m_object);
  }

 private:
  template <class T>
  void put(std::string_view key, const T& value) {
    if (m_error) return;
    auto v = Format::to_value(value);
    if (!v) {
      m_error = std::move(v).error();
      return;
    }
    Format::add(m_object, key, std::move(*v));
  }

  typename Format::Object m_object{};
  std::optional<std::string> m_error;
};

// The fields of record gathered by RecordWriter<Format>.
template <class Format, DescribedRecord T>
[[nodiscard]] std::expected<typename Format::Object, std::string> write_record(const T& record) {
  RecordWriter<Format> writer;
  T::describe(writer, record);
  return std::move(writer).finish();
}

}  // namespace karvel::base
