// Fuzzes the TOML parser, the record readers and karvel-agent's configuration reader: no crash, no
// unbounded recursion, every span inside the text, no repeated key in any table, valid UTF-8 in
// every string, and an error display for every failure.

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/toml.hpp"
#include "base/toml_record.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "manager/config_records.hpp"

namespace {

using namespace karvel::base;

// Aborts, so libFuzzer records any input that breaks a rule below as a crash.
void check(bool ok) {
  if (!ok) std::abort();
}

// An absent span passes; a present one must satisfy begin <= end <= size, so an end equal to the
// text's size (just past the last byte) is still accepted.
void check_span(const std::optional<TomlSpan>& span, std::size_t size) {
  if (span) check(span->begin <= span->end && span->end <= size);
}

// Recurses through the parsed tree, adding one to depth for each array element or table entry, and
// aborts once the depth passes 2 * k_toml_max_depth + 2.
void walk(const TomlValue& v, std::size_t size, std::size_t depth) {
  check(depth <= 2 * k_toml_max_depth + 2);
  check_span(v.span(), size);
  switch (v.kind()) {
    case TomlKind::string:
      check(is_utf8(as_bytes(v.as_string())));
      break;
    // An array of tables must be non-empty and hold only tables; it then falls through so its
    // elements are walked like those of a plain array.
    case TomlKind::array_of_tables:
      check(!v.as_array().empty());
      for (const TomlValue& e : v.as_array()) check(e.kind() == TomlKind::table);
      [[fallthrough]];
    case TomlKind::array:
      for (const TomlValue& e : v.as_array()) walk(e, size, depth + 1);
      break;
    case TomlKind::table:
    case TomlKind::inline_table: {
      const auto& entries = v.as_table().entries();
      for (std::size_t i = 0; i < entries.size(); ++i) {
        check(is_utf8(as_bytes(entries[i].key)));
        check_span(entries[i].key_span, size);
        // Looking a key up must give back this very entry: if a key were repeated, the lookup
        // would find the earlier entry and abort here.
        check(v.as_table().find_entry(entries[i].key) == &entries[i]);
        walk(entries[i].value, size, depth + 1);
      }
      break;
    }
    default:
      break;
  }
}

// A small test record, nested inside Outer, exercising a required number and an optional path
// reader.
struct Inner {
  std::uint64_t n = 0;
  std::optional<std::filesystem::path> p;
};

// A test record covering a required string, a list with a default, an optional nested record, a
// value read through a name list, a bool and a port.
struct Outer {
  std::string a;
  std::vector<std::uint32_t> b;
  std::optional<Inner> c;
  std::size_t d = 0;
  bool e = false;
  std::uint16_t f = 0;
};

[[nodiscard]] TomlResult<Inner> read_inner(TomlValue&& v) {
  Inner in;
  KARVEL_TRY(TomlRecord("Inner")
                 .required("n", in.n, u64_from_toml_item)
                 .optional("p", in.p, optional_path_from_toml_item)
                 .read(std::move(v)));
  return in;
}

[[nodiscard]] TomlResult<Outer> read_outer(TomlValue&& v) {
  static constexpr std::array<std::string_view, 3> k_names{"x", "y", "z"};
  Outer o;
  KARVEL_TRY(
      TomlRecord("Outer")
          .required("a", o.a, string_from_toml_item)
          .with_default(
              "b", o.b,
              [](TomlValue&& x) { return list_from_toml_item(std::move(x), u32_from_toml_item); },
              std::vector<std::uint32_t>{})
          .optional("c", o.c, read_inner)
          .required_in_sequence()
          .with_default(
              "d", o.d, [](TomlValue&& x) { return toml_variant_from_item(std::move(x), k_names); },
              std::size_t{0})
          .with_default("e", o.e, bool_from_toml_item, false)
          .with_default("f", o.f, port_from_toml_item, std::uint16_t{0})
          .read(std::move(v)));
  return o;
}

// Each top-level entry of a copy is read as an Outer and counted; a failed entry only needs a
// message, since the callback still returns success. The copy is needed because root itself is
// moved into the final whole-root read, whose error is returned.
[[nodiscard]] TomlResult<std::size_t> read_root(TomlValue&& root) {
  std::size_t seen = 0;
  TomlValue copy = root;
  KARVEL_TRY(toml_visit_map(std::move(copy), [&](std::string, TomlValue&& v) -> TomlResult<void> {
    ++seen;
    auto r = read_outer(std::move(v));
    if (!r) check(!r.error().message.empty());
    return {};
  }));
  KARVEL_TRY(read_outer(std::move(root)));
  return seen;
}

}  // namespace

// A parse failure must carry both a span and the document, and its display must start with the
// fixed prefix.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = parse_toml(text);
  if (!parsed) {
    check(parsed.error().span.has_value() && parsed.error().document.has_value());
    check_span(parsed.error().span, size);
    check(parsed.error().display().starts_with("TOML parse error at line "));
    return 0;
  }
  walk(*parsed, size, 0);
  // The configuration reader takes a copy of the tree; when it fails, it must give a message and
  // any span it reports must lie inside the text.
  auto unified = karvel::manager::UnifiedConfig::from_toml_item(TomlValue(*parsed));
  if (!unified) {
    check(!unified.error().message.empty());
    check_span(unified.error().span, size);
  }
  // Parses the text again and runs read_root on it; on failure, the span must lie inside the text
  // and building the display must not crash.
  auto r = read_toml_document(text, read_root);
  if (!r) {
    check_span(r.error().span, size);
    (void)r.error().display();
  }
  return 0;
}
