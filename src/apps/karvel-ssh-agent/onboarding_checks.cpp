#include "apps/karvel-ssh-agent/onboarding_checks.hpp"

#include <fmt/format.h>

#include <cstdint>

#include "base/base64.hpp"
#include "base/utf8.hpp"

namespace karvel::ssh_agent {
namespace {

// One code point decoded from UTF-8; length 0 when the bytes are not valid UTF-8 there.
struct CodePoint {
  std::uint32_t value = 0;
  std::size_t length = 0;
};

CodePoint decode_at(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(at);
  std::size_t length = 0;
  std::uint32_t value = 0;
  if (lead < 0x80) return {lead, 1};
  if ((lead & 0xe0) == 0xc0) {
    length = 2;
    value = lead & 0x1f;
  } else if ((lead & 0xf0) == 0xe0) {
    length = 3;
    value = lead & 0x0f;
  } else if ((lead & 0xf8) == 0xf0) {
    length = 4;
    value = lead & 0x07;
  } else {
    return {};
  }
  if (at + length > text.size()) return {};
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xc0) != 0x80) return {};
    value = (value << 6) | (byte(at + i) & 0x3f);
  }
  return {value, length};
}

bool is_unicode_whitespace(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

bool is_line_break(std::uint32_t c) {
  return (c >= 0x0a && c <= 0x0d) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

bool is_control(std::uint32_t c) {
  return c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0);
}

// Valid UTF-8, one line, no control characters.
std::optional<std::string> line_problem(std::string_view value) {
  if (!base::is_utf8(base::as_bytes(value))) return "is not valid UTF-8";
  for (std::size_t at = 0; at < value.size();) {
    const CodePoint c = decode_at(value, at);
    if (is_line_break(c.value)) return "holds a line break";
    if (is_control(c.value)) return "holds a control character";
    at += c.length;
  }
  return std::nullopt;
}

std::optional<std::string> refuse(std::string_view value, std::string_view why) {
  return fmt::format("{} {}", quoted(value), why);
}

// An SSH string at the start of a blob: u32 big-endian length, then the bytes.
std::optional<std::string_view> leading_ssh_string(const base::Bytes& blob) {
  if (blob.size() < 4) return std::nullopt;
  const std::uint32_t length = (std::uint32_t{blob[0]} << 24) | (std::uint32_t{blob[1]} << 16) |
                               (std::uint32_t{blob[2]} << 8) | std::uint32_t{blob[3]};
  if (length > blob.size() - 4) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(blob.data()) + 4, length);
}

bool is_key_type_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '@' || c == '_';
}

constexpr std::string_view k_shell_characters = "'\"`$\\;&|<>()#~*?[]{}!";

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const CodePoint c = decode_at(text, begin);
    if (c.length == 0 || !is_unicode_whitespace(c.value)) break;
    begin += c.length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<std::uint8_t>(text[start]) & 0xc0) == 0x80) --start;
    const CodePoint c = decode_at(text, start);
    if (c.length != end - start || !is_unicode_whitespace(c.value)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string quoted(std::string_view value) {
  std::string out = "\"";
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

std::optional<std::string> check_single_line(std::string_view value) {
  if (auto why = line_problem(value)) return refuse(value, *why);
  return std::nullopt;
}

std::optional<std::string> check_public_key_line(std::string_view value) {
  constexpr std::string_view k_form =
      "is not a single-line OpenSSH public key (TYPE BASE64 [COMMENT])";
  const std::string_view line = trim_unicode_whitespace(value);
  if (auto why = line_problem(line)) return refuse(value, *why);
  const std::size_t type_end = line.find_first_of(" \t");
  if (type_end == std::string_view::npos) return refuse(value, k_form);
  const std::string_view type = line.substr(0, type_end);
  std::string_view rest = line.substr(type_end);
  rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
  const std::string_view encoded = rest.substr(0, rest.find_first_of(" \t"));
  for (char c : type) {
    if (!is_key_type_char(c)) return refuse(value, k_form);
  }
  const auto blob = base::base64_decode(encoded);
  if (!blob) return refuse(value, k_form);
  const auto embedded = leading_ssh_string(*blob);
  if (!embedded || *embedded != type) return refuse(value, k_form);
  return std::nullopt;
}

std::optional<std::string> check_script_path(std::string_view value) {
  if (value.empty()) return refuse(value, "is empty");
  if (auto why = line_problem(value)) return refuse(value, *why);
  for (std::size_t at = 0; at < value.size();) {
    const CodePoint c = decode_at(value, at);
    if (is_unicode_whitespace(c.value)) return refuse(value, "holds a blank");
    at += c.length;
  }
  if (const auto at = value.find_first_of(k_shell_characters); at != std::string_view::npos) {
    return refuse(
        value, fmt::format("holds the character {}, which the shell would interpret", value[at]));
  }
  for (std::size_t begin = 0; begin <= value.size();) {
    std::size_t end = value.find('/', begin);
    if (end == std::string_view::npos) end = value.size();
    if (value.substr(begin, end - begin) == "..") return refuse(value, "holds a \"..\" component");
    begin = end + 1;
  }
  return std::nullopt;
}

std::optional<std::string> check_pam_service(std::string_view value) {
  if (auto why = check_script_path(value)) return why;
  if (value.find('/') != std::string_view::npos) return refuse(value, "holds a \"/\"");
  if (value == ".") return refuse(value, "is not a service name");
  return std::nullopt;
}

}  // namespace karvel::ssh_agent
