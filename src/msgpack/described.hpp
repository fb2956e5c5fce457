/*
 * Derives MessagePack writing and reading from a record's static describe(visitor, record) walk. A
 * write calls describe twice: EntryCounter first, to size the map header, then EntryWriter to emit
 * the keys and values. A read builds a FieldTable once per type from a default-constructed probe
 * and packs it into a RecordLayout. The layout engines then call read_field<T, Source> for each
 * field they find, and that call walks describe again with FieldAt, which fills only the field at
 * the given index. Variants are read either externally tagged through read_externally_tagged, or
 * internally tagged by buffering through read_tagged_content and then reading the chosen
 * alternative from the buffered rest.
 */
#pragma once
// The MessagePack forms of described records (base/record_fields.hpp): the writer, the
// reader of the input and the reader of buffered content, all derived from the description.
//
// write_value<T> and read_value<T> pick the form by the C++ type: std::string a text, bool,
// unsigned integers (read into their width), a Uuid 16 bytes, a UtcTime its RFC 3339 text, a
// JsonValue written natively, std::optional<E> nil or E, std::vector<E> an array, a map from
// text a map, a unit enumeration its variant name, a tagged union by its VariantForm, and a
// described record a map from field names to values in declared order (its entry count
// counted from what is written). The readers accept every form the engines of record.hpp
// and content.hpp accept, with their errors.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "base/record_fields.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "msgpack/content.hpp"
#include "msgpack/reader.hpp"
#include "msgpack/record.hpp"
#include "msgpack/writer.hpp"

namespace karvel::msgpack {

// These forward declarations let the detail templates call write_value, read_value and
// read_content_value, which are defined further down and in turn call back into detail.
template <class T>
void write_value(Writer& w, const T& value);
template <class T>
[[nodiscard]] DecodeResult<T> read_value(Reader& r);
template <class T>
[[nodiscard]] DecodeResult<T> read_content_value(const Content& c);

namespace detail {

using base::Absent;
using base::InSequence;

// An empty optional still produces an entry, written as nil, when its Absent is Absent::written.
inline bool written(bool present, Absent absent) {
  return present || absent == Absent::written;
}

// Counts the entries a record writes.
struct EntryCounter {
  std::size_t count = 0;
  template <class F>
  void required(std::string_view, const F&) {
    ++count;
  }
  template <class F>
  void optional(std::string_view, const std::optional<F>& value, InSequence = {},
                Absent absent = {}) {
    // Adds 1 or 0, matching exactly what EntryWriter::optional will write.
    count += written(value.has_value(), absent);
  }
};

// Writes a record's entries, each key before its value.
struct EntryWriter {
  Writer& w;
  template <class F>
  void required(std::string_view key, const F& value) {
    w.write_str(key);
    write_value(w, value);
  }
  template <class F>
  void optional(std::string_view key, const std::optional<F>& value, InSequence = {},
                Absent absent = {}) {
    // An empty optional that is still written goes through required, and write_value writes it as
    // nil.
    if (written(value.has_value(), absent)) required(key, value);
  }
};

// A record as a map; an internally tagged variant puts its tag and name first.
template <class T>
void write_record(Writer& w, const T& record, std::string_view tag = {},
                  std::string_view name = {}) {
  // The map header must come before the entries, so the entries are counted in a first describe
  // pass.
  EntryCounter counter;
  T::describe(counter, record);
  // Example: an internally tagged record with two required fields and an empty optional that is
  // not written gives a header of 3 (tag, name and the two fields).
  w.write_map_header(counter.count + (tag.empty() ? 0 : 1));
  if (!tag.empty()) {
    w.write_str(tag);
    w.write_str(name);
  }
  EntryWriter writer{w};
  T::describe(writer, record);
}

template <class V>
void write_variant(Writer& w, const V& value) {
  constexpr base::VariantForm form = base::k_variant_form<V>;
  const std::string_view name = base::variant_name(value);
  std::visit(
      [&](const auto& alternative) {
        using A = std::remove_cvref_t<decltype(alternative)>;
        // Internally tagged: the tag and variant name become the first entry of the alternative's
        // own map.
        if constexpr (form.tagging == base::Tagging::internal) {
          write_record(w, alternative, form.tag, name);
        } else if constexpr (base::HasFields<A>) {
          w.write_map_header(1);
          w.write_str(name);
          write_record(w, alternative);
        } else {
          // An alternative without fields is written as its name text alone.
          w.write_str(name);
        }
      },
      value);
}

// The names and presence of a record's fields, gathered once.
struct FieldTable {
  // names and presence are parallel vectors in declared field order, so the same index refers to
  // the same field in both and in FieldAt.
  std::vector<std::string_view> names;
  std::vector<Presence> presence;

  template <class F>
  void required(std::string_view key, const F&) {
    add(key, Presence::required);
  }
  template <class F>
  void optional(std::string_view key, const std::optional<F>&,
                InSequence in_sequence = InSequence::optional, Absent = {}) {
    // InSequence::required maps to Presence::optional, and anything else to Presence::trailing.
    add(key, in_sequence == InSequence::required ? Presence::optional : Presence::trailing);
  }
  void add(std::string_view key, Presence p) {
    names.push_back(key);
    presence.push_back(p);
  }
};

template <class T>
const FieldTable& field_table() {
  // The static local is initialized once per T. The probe is only walked for its keys, so T must
  // be default-constructible.
  static const FieldTable k_table = [] {
    FieldTable table;
    const T probe{};
    T::describe(table, probe);
    return table;
  }();
  return k_table;
}

template <class T>
RecordLayout layout_of(RecordName name) {
  const FieldTable& table = field_table<T>();
  // The layout takes its names and presence from the static table, and takes whether unknown
  // fields are refused from base::refuses_unknown_fields<T>.
  return {name, table.names, table.presence, base::refuses_unknown_fields<T>};
}

// Reads the value of the field at `index` (declared order) from Source into its slot.
template <class Source>
struct FieldAt {
  std::size_t index;
  Source& source;
  std::size_t next = 0;
  DecodeResult<void> result{};

  template <class F>
  void required(std::string_view, F& slot) {
    // next counts fields in declared order across the whole describe walk, so only the call whose
    // position equals index reads. For index 2, the first two calls return at once.
    if (next++ != index) return;
    auto value = [&] {
      if constexpr (std::is_same_v<Source, Reader>) {
        return read_value<F>(source);
      } else {
        return read_content_value<F>(source);
      }
    }();
    // describe's visitor methods return void, so the error is kept in result and returned by
    // read_field.
    if (!value) {
      result = std::unexpected(std::move(value).error());
      return;
    }
    slot = std::move(*value);
  }
  template <class F>
  void optional(std::string_view key, std::optional<F>& slot, InSequence = {}, Absent = {}) {
    // An optional slot is read like any other field; read_value and read_content_value for
    // std::optional turn nil or unit into an empty value.
    required(key, slot);
  }
};

template <class T, class Source>
[[nodiscard]] DecodeResult<void> read_field(void* record, std::size_t index, Source& source) {
  // The record arrives as void* through the layout engines' callback and is cast back to T here.
  FieldAt<Source> visitor{index, source};
  T::describe(visitor, *static_cast<T*>(record));
  return std::move(visitor.result);
}

template <class T>
[[nodiscard]] DecodeResult<T> read_record(Reader& r, RecordName name) {
  // The record starts default-constructed, so fields that are absent from the input keep their
  // defaults.
  T out{};
  auto read = read_record_fields(r, layout_of<T>(name), &read_field<T, Reader>, &out);
  if (!read) return std::unexpected(std::move(read).error());
  return out;
}

template <class T>
[[nodiscard]] DecodeResult<T> read_content_record(const Content& c, RecordName name) {
  T out{};
  auto read = read_content_fields(
      c, layout_of<T>(name),
      [](void* record, std::size_t index, const Content& value) {
        return read_field<T, const Content>(record, index, value);
      },
      &out);
  if (!read) return std::unexpected(std::move(read).error());
  return out;
}

// Alternative I of V read into *variant: a struct variant's fields from source, a unit
// variant from nothing.
template <class V, std::size_t I, class Source>
[[nodiscard]] DecodeResult<void> read_alternative(V& variant, Source& source) {
  using A = std::variant_alternative_t<I, V>;
  if constexpr (base::HasFields<A>) {
    // A struct variant's errors name it as a "struct variant" of the enumeration, through this
    // RecordName.
    const RecordName name{"struct variant", base::k_variant_form<V>.name, A::record_name};
    auto value = [&] {
      if constexpr (std::is_same_v<Source, Reader>) {
        return read_record<A>(source, name);
      } else {
        return read_content_record<A>(source, name);
      }
    }();
    if (!value) return std::unexpected(std::move(value).error());
    variant.template emplace<I>(std::move(*value));
  } else {
    // A unit alternative has nothing to read, so it is default-constructed in place.
    variant.template emplace<I>();
  }
  return {};
}

template <class V, class Source>
[[nodiscard]] DecodeResult<void> read_alternative_at(V& variant, std::size_t index,
                                                     Source& source) {
  // Builds one reader per alternative at compile time and calls the one at the runtime index,
  // which is the variant name's position among k_variant_names.
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    using ReadAlternative = DecodeResult<void> (*)(V&, Source&);
    static constexpr ReadAlternative k_readers[] = {&read_alternative<V, I, Source>...};
    return k_readers[index](variant, source);
  }
  (std::make_index_sequence<std::variant_size_v<V>>{});
}

template <class V>
[[nodiscard]] DecodeResult<V> read_variant(Reader& r) {
  constexpr base::VariantForm form = base::k_variant_form<V>;
  const auto& names = base::k_variant_names<V>;
  V out;
  if constexpr (form.tagging == base::Tagging::internal) {
    // The tag is read and the remaining entries are buffered, because the tag may stand anywhere
    // in the map.
    auto tagged = read_tagged_content(r, form.tag, form.name, names);
    if (!tagged) return std::unexpected(std::move(tagged).error());
    // std::as_const makes Source deduce as const Content, which steers read_alternative to
    // read_content_record.
    auto read = read_alternative_at(out, tagged->variant, std::as_const(tagged->rest));
    if (!read) return std::unexpected(std::move(read).error());
  } else {
    // Marks each alternative without fields as true. For example, variant<Unit, Struct> gives
    // {true, false}.
    static constexpr auto k_unit = []<std::size_t... I>(std::index_sequence<I...>) {
      return std::array<bool, sizeof...(I)>{!base::HasFields<std::variant_alternative_t<I, V>>...};
    }
    (std::make_index_sequence<std::variant_size_v<V>>{});
    auto read = read_externally_tagged(
        r, form.name, names, k_unit,
        [](void* variant, std::size_t index, Reader& in) {
          return read_alternative_at(*static_cast<V*>(variant), index, in);
        },
        &out);
    if (!read) return std::unexpected(std::move(read).error());
  }
  return out;
}

// The most a list reserves before its elements are there.
inline constexpr std::size_t k_reserve_cap_bytes = std::size_t{1} << 20;

template <class E>
[[nodiscard]] DecodeResult<std::vector<E>> read_list(Reader& r) {
  std::vector<E> out;
  auto read = read_sequence(
      r,
      [](void* list, std::uint64_t n) {
        // The reservation is capped at 1 MiB worth of elements. With a 32-byte E, at most 32768
        // slots are reserved however large n is.
        static_cast<std::vector<E>*>(list)->reserve(
            static_cast<std::size_t>(std::min<std::uint64_t>(n, k_reserve_cap_bytes / sizeof(E))));
      },
      [](void* list, Reader& in) -> DecodeResult<void> {
        auto item = read_value<E>(in);
        if (!item) return std::unexpected(std::move(item).error());
        static_cast<std::vector<E>*>(list)->push_back(std::move(*item));
        return {};
      },
      &out);
  if (!read) return std::unexpected(std::move(read).error());
  return out;
}

// A repeated key keeps its later value.
template <class M>
[[nodiscard]] DecodeResult<M> read_map(Reader& r) {
  M out;
  auto read = read_text_map(
      r,
      [](void* map, std::string key, Reader& in) -> DecodeResult<void> {
        auto value = read_value<typename M::mapped_type>(in);
        if (!value) return std::unexpected(std::move(value).error());
        // insert_or_assign overwrites, so when a key repeats, its later value wins.
        static_cast<M*>(map)->insert_or_assign(std::move(key), std::move(*value));
        return {};
      },
      &out);
  if (!read) return std::unexpected(std::move(read).error());
  return out;
}

}  // namespace detail

template <class T>
void write_value(Writer& w, const T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    w.write_str(value);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.write_bool(value);
  } else if constexpr (std::is_unsigned_v<T> && std::is_integral_v<T>) {
    w.write_uint(value);
  } else if constexpr (std::is_same_v<T, base::Uuid>) {
    w.write_uuid(value);
  } else if constexpr (std::is_same_v<T, base::UtcTime>) {
    w.write_str(base::format_rfc3339(value));
  } else if constexpr (std::is_same_v<T, base::JsonValue>) {
    w.write_json(value);
  } else if constexpr (base::IsOptional<T>::value) {
    if (value) {
      write_value(w, *value);
    } else {
      w.write_nil();
    }
  } else if constexpr (base::IsList<T>::value) {
    w.write_array_header(value.size());
    for (const auto& item : value) write_value(w, item);
  } else if constexpr (base::IsTextMap<T>::value) {
    w.write_map_header(value.size());
    for (const auto& [key, item] : value) {
      w.write_str(key);
      write_value(w, item);
    }
  } else if constexpr (base::DescribedEnum<T>) {
    w.write_str(base::variant_name(value));
  } else if constexpr (base::DescribedVariant<T>) {
    detail::write_variant(w, value);
  } else {
    // A type that matches none of the earlier branches must be a described record, or compilation
    // stops here.
    static_assert(base::HasFields<T>, "no MessagePack form for this type");
    detail::write_record(w, value);
  }
}

template <class T>
[[nodiscard]] DecodeResult<T> read_value(Reader& r) {
  if constexpr (std::is_same_v<T, std::string>) {
    return read_msgpack_string(r);
  } else if constexpr (std::is_same_v<T, bool>) {
    return read_msgpack_bool(r);
  } else if constexpr (std::is_same_v<T, std::uint8_t>) {
    return read_msgpack_u8(r);
  } else if constexpr (std::is_same_v<T, std::uint16_t>) {
    return read_msgpack_u16(r);
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    return read_msgpack_u32(r);
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return read_msgpack_u64(r);
  } else if constexpr (std::is_same_v<T, base::Uuid>) {
    return read_msgpack_uuid(r);
  } else if constexpr (std::is_same_v<T, base::UtcTime>) {
    return read_msgpack_datetime(r);
  } else if constexpr (std::is_same_v<T, base::JsonValue>) {
    return read_bounded_json_value(r);
  } else if constexpr (base::IsOptional<T>::value) {
    // read_optional receives the inner reader as a template argument.
    return read_optional<read_value<typename T::value_type>>(r);
  } else if constexpr (base::IsList<T>::value) {
    return detail::read_list<typename T::value_type>(r);
  } else if constexpr (base::IsTextMap<T>::value) {
    return detail::read_map<T>(r);
  } else if constexpr (base::DescribedEnum<T>) {
    constexpr auto& variants = base::k_unit_variants<T>;
    auto index = read_unit_variant(r, variants.name, variants.variants);
    if (!index) return std::unexpected(std::move(index).error());
    // The variant's position is cast directly to the enumeration, so enumerator values must follow
    // the order of variants.variants.
    return static_cast<T>(*index);
  } else if constexpr (base::DescribedVariant<T>) {
    return detail::read_variant<T>(r);
  } else {
    static_assert(base::HasFields<T>, "no MessagePack form for this type");
    // A top-level record is named as a plain "struct" in errors, with no enumeration name.
    return detail::read_record<T>(r, {"struct", {}, T::record_name});
  }
}

// Buffered content is read as the daemon reads the fields of an internally tagged variant:
// texts (or byte strings of UTF-8), u64 from any non-negative integer, JSON values,
// optional values (unit is absent), sequences and described records.
template <class T>
[[nodiscard]] DecodeResult<T> read_content_value(const Content& c) {
  if constexpr (std::is_same_v<T, std::string>) {
    return read_content_string(c);
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return read_content_u64(c);
  } else if constexpr (std::is_same_v<T, base::JsonValue>) {
    return read_content_json_value(c);
  } else if constexpr (base::IsOptional<T>::value) {
    // Buffered unit, from nil in the input, means an empty optional; any other kind is read as the
    // inner type.
    if (c.kind == Content::Kind::unit) return T{};
    auto value = read_content_value<typename T::value_type>(c);
    if (!value) return std::unexpected(std::move(value).error());
    return T(std::move(*value));
  } else if constexpr (base::IsList<T>::value) {
    // Only a buffered seq is accepted; its size is known, so the reservation is exact.
    if (c.kind != Content::Kind::seq)
      return std::unexpected(invalid_type(c.description(), "a sequence"));
    T out;
    out.reserve(c.items.size());
    for (const auto& item : c.items) {
      auto value = read_content_value<typename T::value_type>(item);
      if (!value) return std::unexpected(std::move(value).error());
      out.push_back(std::move(*value));
    }
    return out;
  } else {
    static_assert(base::HasFields<T>, "no buffered-content form for this type");
    // A nested record in buffered content is read through read_content_fields by the same layout
    // as a record read from the input.
    return detail::read_content_record<T>(c, {"struct", {}, T::record_name});
  }
}

}  // namespace karvel::msgpack
