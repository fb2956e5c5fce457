/*
 * Builds the enrollment carriers: encode_offer packs r and s into a MessagePack map and
 * base64url-encodes the bytes, which offer_link_query puts after "/i/" in an https link;
 * offer_query instead form-urlencodes r and s into an invite URI. enroll_selector hashes the
 * prefix and input, and the X25519 helper forwards to the crypto library.
 */
#include "protocol/offer.hpp"

#include <iterator>
#include <utility>

#include "base/base64.hpp"
#include "base/hex.hpp"
#include "crypto/sha.hpp"
#include "crypto/x25519.hpp"
#include "msgpack/writer.hpp"

namespace karvel::protocol {
namespace {

bool form_safe(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
         c == '-' || c == '.' || c == '_';
}

}  // namespace

std::string encode_offer(std::string_view r, std::string_view s) {
  // The array fixes the key order, r then s, and gives the map header its count of 2.
  const std::pair<std::string_view, std::string_view> entries[] = {{"r", r}, {"s", s}};
  msgpack::Writer out;
  out.write_map_header(std::size(entries));
  for (const auto& [key, value] : entries) {
    out.write_str(key);
    // A URL typed on the command line is carried as given, even when it is not UTF-8: the
    // writer still appends the bytes, and the phone that reads the offer is the judge.
    out.write_str(value);
  }
  return base::base64url_encode(out.bytes());
}

std::string form_urlencode(std::string_view text) {
  static constexpr char k_hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (form_safe(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      // High nibble then low nibble: '/' (0x2F) becomes "%2F", and each byte of a multibyte UTF-8
      // character is escaped on its own.
      out.push_back(k_hex[c >> 4]);
      out.push_back(k_hex[c & 0x0F]);
    }
  }
  return out;
}

std::string offer_query(std::string_view r, std::string_view s) {
  return "karvel://invite?r=" + form_urlencode(r) + "&s=" + form_urlencode(s);
}

std::string offer_link_query(std::string_view link_host, std::string_view r, std::string_view s) {
  while (!link_host.empty() && link_host.back() == '/') link_host.remove_suffix(1);
  std::string out = "https://";
  out += link_host;
  out += "/i/";
  out += encode_offer(r, s);
  return out;
}

std::string enroll_selector(base::ByteView input) {
  // Prefix and input are hashed back to back with no separator; the 32-byte digest becomes 64 hex
  // characters.
  return base::hex_encode(crypto::Sha256().update(k_enroll_selector_prefix).update(input).finish());
}

std::array<std::uint8_t, 32> x25519_public_from_secret(const std::array<std::uint8_t, 32>& secret) {
  return crypto::x25519_public_key(secret);
}

}  // namespace karvel::protocol
