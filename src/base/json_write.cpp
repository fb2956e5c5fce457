/*
 * Turns a JSON value into text, either compact or indented by two spaces per level, and escapes
 * strings for it. write_json walks the value with an explicit stack of frames, each holding an
 * open container and the index of its next child. Scalars and empty containers are written on the
 * spot, by append_scalar or as "{}" and "[]". Keys and string values go through
 * append_json_string, which copies unescaped runs of bytes in bulk. Both public writers run the
 * same walk into a fresh string and differ only in the indented flag.
 */
#include "base/json_write.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "base/float_text.hpp"
#include "base/text_escape.hpp"

namespace karvel::base {
namespace {

// Starts a new line with two spaces per level of depth, so depth 3 gives a line break followed by
// six spaces.
void append_indent(std::string& out, std::size_t depth) {
  out += '\n';
  out.append(depth * 2, ' ');
}

void append_scalar(std::string& out, const JsonValue& value, JsonEscape escape) {
  switch (value.type()) {
    case JsonValue::value_t::null:
      out += "null";
      break;
    case JsonValue::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      break;
    case JsonValue::value_t::number_unsigned:
      fmt::format_to(std::back_inserter(out), "{}", value.get<std::uint64_t>());
      break;
    case JsonValue::value_t::number_integer:
      fmt::format_to(std::back_inserter(out), "{}", value.get<std::int64_t>());
      break;
    // JSON has no literal for NaN or infinity, so a non-finite number is written as null rather
    // than as invalid text.
    case JsonValue::value_t::number_float: {
      double v = value.get<double>();
      out += std::isfinite(v) ? format_float_json(v) : "null";
      break;
    }
    case JsonValue::value_t::string:
      append_json_string(out, value.get_ref<const std::string&>(), escape);
      break;
    case JsonValue::value_t::binary: {
      // Not produced by this project's readers; written as the array of its bytes.
      out += '[';
      const auto& bin = value.get_binary();
      for (std::size_t i = 0; i < bin.size(); ++i) {
        if (i != 0) out += ',';
        fmt::format_to(std::back_inserter(out), "{}", static_cast<unsigned>(bin[i]));
      }
      out += ']';
      break;
    }
    default:
      out += "null";
      break;
  }
}

// One open array or object of the walk.
struct Frame {
  const JsonValue* container;
  std::size_t next = 0;
};

// Iterative so that no nesting depth can exhaust the stack.
void write_json(std::string& out, const JsonValue& root, bool indented, JsonEscape escape) {
  std::vector<Frame> stack;

  // Writes a scalar or an empty container, or opens a container and pushes it.
  auto open = [&](const JsonValue& v) {
    if (v.is_object() || v.is_array()) {
      if (v.empty()) {
        out += v.is_object() ? "{}" : "[]";
      } else {
        out += v.is_object() ? '{' : '[';
        stack.push_back({&v, 0});
      }
    } else {
      append_scalar(out, v, escape);
    }
  };

  open(root);
  while (!stack.empty()) {
    Frame& top = stack.back();
    const JsonValue& c = *top.container;
    // All children are written. The frame is popped before indenting so that stack.size() is the
    // closing bracket's own depth: the root's bracket lands at column 0 and its children at depth
    // 1.
    if (top.next == c.size()) {
      const bool is_object = c.is_object();
      stack.pop_back();
      if (indented) append_indent(out, stack.size());
      out += is_object ? '}' : ']';
      continue;
    }
    // The index is taken and advanced before open() can push a frame, because the push may move
    // the vector and invalidate `top`.
    const std::size_t i = top.next++;
    if (i != 0) out += ',';
    if (indented) append_indent(out, stack.size());
    if (c.is_object()) {
      // The object is viewed as its underlying container so that the i-th member is reached by
      // position, in the object's own order.
      const auto& members = static_cast<const JsonValue::object_t::Container&>(
          c.get_ref<const JsonValue::object_t&>());
      const auto& member = members[i];
      append_json_string(out, member.first, escape);
      out += indented ? ": " : ":";
      open(member.second);  // may push: `top` is not used after this
    } else {
      open(c.get_ref<const JsonValue::array_t&>()[i]);
    }
  }
}

}  // namespace

std::string write_json_compact(const JsonValue& value, JsonEscape escape) {
  std::string out;
  write_json(out, value, false, escape);
  return out;
}

std::string write_json_indented(const JsonValue& value, JsonEscape escape) {
  std::string out;
  write_json(out, value, true, escape);
  return out;
}

void append_json_string(std::string& out, std::string_view text, JsonEscape escape) {
  static constexpr char k_hex[] = "0123456789abcdef";
  const bool terminal = escape == JsonEscape::terminal;
  out += '"';
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t length = 1;  // of the character escaped
    // Quotes, backslashes and bytes below 0x20 are always escaped. Other bytes are skipped over
    // and stay in the pending run, unless terminal mode finds DEL or a C1 pair.
    if (c >= 0x20 && c != '"' && c != '\\') {
      if (!terminal) continue;
      // DEL, or a C1 control: U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
      const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
      if (c == 0xc2 && next >= 0x80 && next < 0xa0) {
        c = next;
        length = 2;
      } else if (c != 0x7f) {
        continue;
      }
    }
    out.append(text, run, i - run);
    run = i + length;
    i += length - 1;
    if (const std::string_view short_form = short_escape(c, ShortEscapes::data);
        length == 1 && !short_form.empty()) {
      out += short_form;
    } else {
      out += "\\u00";
      out += k_hex[c >> 4];
      out += k_hex[c & 0xf];
    }
  }
  out.append(text, run, text.size() - run);
  out += '"';
}

}  // namespace karvel::base
