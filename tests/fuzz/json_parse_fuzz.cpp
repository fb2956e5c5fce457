// Feeds arbitrary text to the JSON reader and the key-material reader. Besides not crashing:
// an error carries a position inside the text, and a parsed value written compact or
// indented reads back to a value that writes the same text.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json_parse.hpp"
#include "base/json_write.hpp"
#include "protocol/json_forms.hpp"

namespace {

using namespace karvel;

void require(bool ok) {
  if (!ok) std::abort();
}

void check_position(const base::JsonError& e, std::string_view text) {
  require(e.has_position());
  require(!e.message.empty());
  require(e.line >= 1 && e.column <= text.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto value = base::parse_json(text);
  if (!value) {
    check_position(value.error(), text);
  } else {
    const std::string compact = base::write_json_compact(*value);
    auto again = base::parse_json(compact);
    require(again.has_value());
    require(base::write_json_compact(*again) == compact);

    auto indented = base::parse_json(base::write_json_indented(*value));
    require(indented.has_value());
    require(base::write_json_compact(*indented) == compact);
    (void)base::describe_json_value(*value);
  }

  auto material = protocol::read_key_public_material_json(text);
  if (!material) {
    check_position(material.error(), text);
  } else {
    // Every accepted material is valid JSON, and its own JSON form reads back the same.
    require(value.has_value());
    const std::string written = base::write_json_compact(protocol::to_json_value(*material));
    auto back = protocol::read_key_public_material_json(written);
    require(back.has_value() && *back == *material);
  }
  return 0;
}
