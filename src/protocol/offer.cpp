#include "protocol/offer.hpp"

#include "base/base64.hpp"
#include "base/hex.hpp"
#include "crypto/sha.hpp"
#include "crypto/x25519.hpp"

namespace karvel::protocol {
namespace {

// A MessagePack text with the shortest length marker.
void put_msgpack_str(base::Bytes& out, std::string_view text) {
  const std::size_t n = text.size();
  if (n < 32) {
    out.push_back(static_cast<std::uint8_t>(0xA0 | n));
  } else if (n < 0x100) {
    out.push_back(0xD9);
    out.push_back(static_cast<std::uint8_t>(n));
  } else if (n < 0x10000) {
    out.push_back(0xDA);
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    out.push_back(0xDB);
    for (int shift = 24; shift >= 0; shift -= 8)
      out.push_back(static_cast<std::uint8_t>(n >> shift));
  }
  auto bytes = base::as_bytes(text);
  out.insert(out.end(), bytes.begin(), bytes.end());
}

bool form_safe(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
         c == '-' || c == '.' || c == '_';
}

}  // namespace

std::string encode_offer(std::string_view r, std::string_view s) {
  base::Bytes out;
  out.reserve(r.size() + s.size() + 16);
  out.push_back(0x82);
  out.push_back(0xA1);
  out.push_back('r');
  put_msgpack_str(out, r);
  out.push_back(0xA1);
  out.push_back('s');
  put_msgpack_str(out, s);
  return base::base64url_encode(out);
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
  return base::hex_encode(crypto::Sha256().update(k_enroll_selector_prefix).update(input).finish());
}

std::array<std::uint8_t, 32> x25519_public_from_secret(const std::array<std::uint8_t, 32>& secret) {
  return crypto::x25519_public_key(secret);
}

}  // namespace karvel::protocol
