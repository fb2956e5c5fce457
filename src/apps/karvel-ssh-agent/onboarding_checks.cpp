/*
 * Validates the values that bootstrap-remote writes unquoted into a root shell script, a PAM
 * stanza and an SSH client block. Every failure is built by refuse: the debug-quoted value
 * followed by the reason. fits_one_line is the common base; it checks UTF-8 first and then walks
 * the text code point by code point, rejecting line breaks and control characters.
 * check_script_path adds the rules on blanks, shell characters and ".." components, and
 * check_pam_service builds on it. check_public_key_line splits TYPE from BASE64 and requires the
 * decoded blob to name the same TYPE.
 */
#include "apps/karvel-ssh-agent/onboarding_checks.hpp"

#include <fmt/format.h>

#include <cstdint>

#include "base/base64.hpp"
#include "base/utf8.hpp"
#include "base/value_text.hpp"
#include "sshagent/wire_reader.hpp"

namespace karvel::ssh_agent {
namespace {

// LF, VT, FF, CR, NEL, LINE SEPARATOR and PARAGRAPH SEPARATOR.
bool is_line_break(std::uint32_t c) {
  return (c >= 0x0a && c <= 0x0d) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// The C0 range, DEL and the C1 range; tab (0x09) counts as control here.
bool is_control(std::uint32_t c) {
  return c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0);
}

// Valid UTF-8, one line, no control characters.
[[nodiscard]] std::expected<void, std::string_view> fits_one_line(std::string_view value) {
  if (!base::is_utf8(base::as_bytes(value))) return std::unexpected("is not valid UTF-8");
  // decode_one is reached only after is_utf8 has passed, so every step lands on the start of a
  // whole code point.
  for (std::size_t at = 0; at < value.size();) {
    const base::Utf8Unit c = base::decode_one(value, at);
    // Line breaks are tested before control characters, so CR or LF is reported as a line break
    // even though both ranges contain it.
    if (is_line_break(c.code_point)) return std::unexpected("holds a line break");
    if (is_control(c.code_point)) return std::unexpected("holds a control character");
    at += c.length;
  }
  return {};
}

std::unexpected<std::string> refuse(std::string_view value, std::string_view why) {
  return std::unexpected(fmt::format("{} {}", base::debug_quote(value), why));
}

// An SSH string at the start of a blob: u32 big-endian length, then the bytes.
[[nodiscard]] std::optional<std::string_view> leading_ssh_string(const base::Bytes& blob) {
  auto text = sshagent::WireReader(blob).string();
  if (!text) return std::nullopt;
  return base::as_chars(*text);
}

bool is_key_type_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '@' || c == '_';
}

constexpr std::string_view k_shell_characters = "'\"`$\\;&|<>()#~*?[]{}!";

}  // namespace

std::expected<void, std::string> check_single_line(std::string_view value) {
  if (auto fits = fits_one_line(value); !fits) return refuse(value, fits.error());
  return {};
}

std::expected<void, std::string> check_public_key_line(std::string_view value) {
  constexpr std::string_view k_form =
      "is not a single-line OpenSSH public key (TYPE BASE64 [COMMENT])";
  // Trimming first lets the key carry surrounding white space or a trailing newline, while refuse
  // still quotes the untrimmed value.
  const std::string_view line = base::trim_unicode_white_space(value);
  if (auto fits = fits_one_line(line); !fits) return refuse(value, fits.error());
  const std::size_t type_end = line.find_first_of(" \t");
  if (type_end == std::string_view::npos) return refuse(value, k_form);
  const std::string_view type = line.substr(0, type_end);
  std::string_view rest = line.substr(type_end);
  rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
  // The encoded part ends at the next blank, and any comment after it is ignored. For example,
  // "ssh-ed25519 AAAA… me@host" gives type "ssh-ed25519" and encoded "AAAA…".
  const std::string_view encoded = rest.substr(0, rest.find_first_of(" \t"));
  for (char c : type) {
    if (!is_key_type_char(c)) return refuse(value, k_form);
  }
  const auto blob = base::base64_decode(encoded);
  if (!blob) return refuse(value, k_form);
  const auto embedded = leading_ssh_string(*blob);
  // The blob must begin with the key type as an SSH string; for example, for ssh-ed25519 that is
  // length 11 followed by "ssh-ed25519".
  if (!embedded || *embedded != type) return refuse(value, k_form);
  return {};
}

std::expected<void, std::string> check_script_path(std::string_view value) {
  if (value.empty()) return refuse(value, "is empty");
  if (auto fits = fits_one_line(value); !fits) return refuse(value, fits.error());
  for (std::size_t at = 0; at < value.size();) {
    const base::Utf8Unit c = base::decode_one(value, at);
    // Checked after fits_one_line, so line breaks keep their own reason and this catches spaces
    // and other Unicode blanks.
    if (base::is_unicode_white_space(c.code_point)) return refuse(value, "holds a blank");
    at += c.length;
  }
  if (const auto at = value.find_first_of(k_shell_characters); at != std::string_view::npos) {
    return refuse(
        value, fmt::format("holds the character {}, which the shell would interpret", value[at]));
  }
  // Because the loop runs while begin is at most size, the last component is checked too. For
  // example, "/etc/../x" splits into "", "etc" and "..", and is refused; begin = size + 1 ends the
  // loop.
  for (std::size_t begin = 0; begin <= value.size();) {
    std::size_t end = value.find('/', begin);
    if (end == std::string_view::npos) end = value.size();
    if (value.substr(begin, end - begin) == "..") return refuse(value, "holds a \"..\" component");
    begin = end + 1;
  }
  return {};
}

std::expected<void, std::string> check_pam_service(std::string_view value) {
  if (auto fits = check_script_path(value); !fits) return fits;
  if (value.find('/') != std::string_view::npos) return refuse(value, "holds a \"/\"");
  // "." has no ".." component, so the path check lets it through and it is refused here; ".." was
  // already refused by check_script_path.
  if (value == ".") return refuse(value, "is not a service name");
  return {};
}

}  // namespace karvel::ssh_agent
