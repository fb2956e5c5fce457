// MessagePack forms derived from a description: the entry count follows what is written,
// and every form reads back to the value it was written from.

#include "msgpack/described.hpp"

#include <gtest/gtest.h>

#include "msgpack/msgpack_bytes.hpp"

namespace karvel::msgpack {
namespace {

using base::Absent;
using base::InSequence;
using test::H;
using test::spell;
using test::T;

enum class Colour : std::uint8_t { red, blue };
// The names follow the enumerators in order, so Colour::blue is written as the four-byte text
// "Blue" (header a4), and reading an unlisted name such as "Green" fails with an error listing
// both.
constexpr base::UnitVariants<2> unit_variants(Colour) {
  return {"Colour", {"Red", "Blue"}};
}

namespace shape {
// Dot has no describe member; as an alternative of Shape it is written as its bare name, the text
// "Dot" with header a3, with no map around it.
struct Dot {
  bool operator==(const Dot&) const = default;
  static constexpr std::string_view record_name = "Dot";
};
// Line carries one field, so as an alternative of Shape it becomes a one-entry map from "Line" to
// its own one-entry map; length 300 exceeds 0xff and takes the uint16 form cd 01 2c.
struct Line {
  std::uint32_t length = 0;
  bool operator==(const Line&) const = default;

  static constexpr std::string_view record_name = "Line";
  template <class V, class Self>
  static void describe(V& v, Self& self) {
    v.required("length", self.length);
  }
};
}  // namespace shape
using Shape = std::variant<shape::Dot, shape::Line>;
namespace shape {
// External tagging puts the alternative's name outside its body. Namespace shape is an associated
// namespace of TypeTag<Shape> through the variant's alternatives, so argument-dependent lookup
// with that tag can find this function.
constexpr base::VariantForm variant_form(base::TypeTag<Shape>) {
  return {"Shape", base::Tagging::external};
}
}  // namespace shape

namespace tagged {
struct Text {
  std::string text;
  bool operator==(const Text&) const = default;

  static constexpr std::string_view record_name = "Text";
  template <class V, class Self>
  static void describe(V& v, Self& self) {
    v.required("text", self.text);
  }
};
}  // namespace tagged
using Tagged = std::variant<tagged::Text>;
namespace tagged {
// Internal tagging writes the tag as an entry inside the body map under the key "kind", so
// Text{"t"} becomes the two-entry map 82 holding "kind": "Text" and "text": "t".
constexpr base::VariantForm variant_form(base::TypeTag<Tagged>) {
  return {"Tagged", base::Tagging::internal, "kind"};
}
}  // namespace tagged

struct Sample {
  Colour colour = Colour::red;
  std::optional<std::string> note;
  std::optional<std::string> extra;
  Shape shape;
  Tagged tagged;
  bool operator==(const Sample&) const = default;

  static constexpr std::string_view record_name = "Sample";
  template <class V, class Self>
  static void describe(V& v, Self& self) {
    v.required("colour", self.colour);
    // An absent note still takes its entry as nil (c0) and counts toward the map size, which is
    // why the first case has four entries.
    v.optional("note", self.note, InSequence::required);
    // An absent extra is dropped along with its key: the header is 84 when extra is empty and 85
    // when it holds "e".
    v.optional("extra", self.extra, InSequence::optional, Absent::left_out);
    v.required("shape", self.shape);
    v.required("tagged", self.tagged);
  }
};

base::Bytes written(const Sample& s) {
  Writer w;
  write_value(w, s);
  EXPECT_FALSE(w.error());
  return w.take();
}

TEST(DescribedForms, WrittenByteForByteAndReadBack) {
  struct Case {
    const char* name;
    Sample sample;
    base::Bytes bytes;
  };
  // Both cases end with this same entry, since each holds tagged::Text{"t"}.
  const auto tail = spell({H("a6"), T("tagged"), H("82 a4"), T("kind"), H("a4"), T("Text"), H("a4"),
                           T("text"), H("a1"), T("t")});
  auto with_tail = [&](base::Bytes head) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  const Case cases[] = {
      {"absent note is nil, absent extra left out",
       {Colour::blue, {}, {}, shape::Dot{}, tagged::Text{"t"}},
       with_tail(spell({H("84 a6"), T("colour"), H("a4"), T("Blue"), H("a4"), T("note"), H("c0 a5"),
                        T("shape"), H("a3"), T("Dot")}))},
      {"present extra counted, struct variant as a one-entry map",
       {Colour::red, "n", "e", shape::Line{300}, tagged::Text{"t"}},
       with_tail(spell({H("85 a6"), T("colour"), H("a3"), T("Red"), H("a4"), T("note"), H("a1"),
                        T("n"), H("a5"), T("extra"), H("a1"), T("e"), H("a5"), T("shape"),
                        H("81 a4"), T("Line"), H("81 a6"), T("length"), H("cd 01 2c")}))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base::hex_encode(written(c.sample)), base::hex_encode(c.bytes));
    // Reading starts from the expected bytes, not the written ones.
    Reader r(c.bytes);
    auto back = read_value<Sample>(r);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, c.sample);
  }
}

TEST(DescribedForms, ErrorsNameTheRecordAndItsVariants) {
  EXPECT_EQ(test::outcome(test::Mp().u(5), read_value<Sample>),
            "invalid type: integer `5`, expected struct Sample");
  EXPECT_EQ(test::outcome(test::Mp().str("Line"), read_value<Shape>),
            "invalid type: unit variant, expected struct variant");
  // The body of Line comes as an empty array, which falls short of its one field.
  EXPECT_EQ(test::outcome(test::Mp().map(1).str("Line").arr(0), read_value<Shape>),
            "invalid length 0, expected struct variant Shape::Line with 1 element");
  EXPECT_EQ(test::outcome(test::Mp().u(5), read_value<Tagged>),
            "invalid type: integer `5`, expected internally tagged enum Tagged");
  // An array holding just the tag "Text" leaves nothing for the single field of Tagged::Text,
  // reported as length 0.
  EXPECT_EQ(test::outcome(test::Mp().arr(1).str("Text"), read_value<Tagged>),
            "invalid length 0, expected struct variant Tagged::Text with 1 element");
  EXPECT_EQ(test::outcome(test::Mp().str("Green"), read_value<Colour>),
            "unknown variant `Green`, expected `Red` or `Blue`");
}

}  // namespace
}  // namespace karvel::msgpack
