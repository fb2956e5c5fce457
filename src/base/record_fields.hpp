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
// A visitor (a TOML or JSON reader, a TOML or JSON writer, the key table) walks the fields
// with these three calls. Required fields must be present in every form; a defaulted field
// takes its value when absent; an optional field (a std::optional) is left empty when absent.
// A field marked InSequence::required must be present in the positional (array) form even
// though the table form may leave it out.

#include <cstddef>
#include <optional>
#include <string_view>

namespace karvel::base {

enum class InSequence { optional, required };

// Selects a reader or writer hook by type where the type itself cannot hold one (an
// enumeration): from_toml_item(TypeTag<Mode>, value) is found by argument-dependent lookup.
template <class T>
struct TypeTag {};

template <class T>
concept DescribedRecord = requires {
  T::record_name;
};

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
  void optional(std::string_view key, const T&, InSequence = InSequence::optional) {
    visit(key);
  }
};

}  // namespace detail

// The position (0-based, declared order) of the field called name, compared whole and
// case-sensitively; nullopt for any other text.
template <DescribedRecord T>
std::optional<std::size_t> record_field_index(std::string_view name) {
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

}  // namespace karvel::base
