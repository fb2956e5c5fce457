/*
 * Builds ClientError values through named constructors and renders them two ways: message() for
 * display and debug() for a variant-name form built on variant_name. Only Io, Serialize,
 * Deserialize, Unauthorized and Protocol carry detail text, and only the io constructors set
 * m_io_code.
 */
#include "protocol/client_error.hpp"

#include <fmt/format.h>

namespace karvel::protocol {

ClientError ClientError::io(std::string text, std::error_code code) {
  ClientError e(Kind::Io, std::move(text));
  e.m_io_code = code;
  return e;
}

// The code's own message becomes the detail, so message() reads "I/O error: " followed by that
// text.
ClientError ClientError::io(std::error_code code) {
  return io(code.message(), code);
}

ClientError ClientError::serialize(std::string text) {
  return ClientError(Kind::Serialize, std::move(text));
}

ClientError ClientError::deserialize(std::string text) {
  return ClientError(Kind::Deserialize, std::move(text));
}

ClientError ClientError::unauthorized(std::string text) {
  return ClientError(Kind::Unauthorized, std::move(text));
}

ClientError ClientError::protocol(std::string text) {
  return ClientError(Kind::Protocol, std::move(text));
}

std::string ClientError::message() const {
  switch (m_kind) {
    case Kind::Io:
      return fmt::format("I/O error: {}", m_detail);
    case Kind::Serialize:
      return fmt::format("serialization error: {}", m_detail);
    case Kind::Deserialize:
      return fmt::format("deserialization error: {}", m_detail);
    case Kind::ConnectionRefused:
      return "connection refused or socket not found";
    case Kind::Denied:
      return "request denied";
    case Kind::TimedOut:
      return "request timed out";
    case Kind::RateLimited:
      return "rate limited";
    case Kind::Unauthorized:
      return fmt::format("unauthorized: {}", m_detail);
    case Kind::Protocol:
      return fmt::format("protocol error: {}", m_detail);
    case Kind::UnexpectedEof:
      return "unexpected end of stream";
    case Kind::ChallengeMismatch:
      return "challenge mismatch in response";
  }
  // Reached only for a Kind value outside the enumerators.
  return "unknown client error";
}

std::string ClientError::debug() const {
  switch (m_kind) {
    case Kind::Io:
    case Kind::Serialize:
    case Kind::Deserialize:
    case Kind::Unauthorized:
    case Kind::Protocol: {
      // Only '"' and '\\' get a backslash; all other characters, control bytes included, pass
      // through unchanged, so a detail of a"b prints as Protocol("a\"b").
      std::string quoted;
      for (char c : m_detail) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
      }
      return fmt::format("{}(\"{}\")", variant_name(m_kind), quoted);
    }
    // Kinds without detail text print their bare name, e.g. Denied.
    default:
      return std::string(variant_name(m_kind));
  }
}

std::string_view variant_name(ClientError::Kind kind) {
  using K = ClientError::Kind;
  switch (kind) {
    case K::Io:
      return "Io";
    case K::Serialize:
      return "Serialize";
    case K::Deserialize:
      return "Deserialize";
    case K::ConnectionRefused:
      return "ConnectionRefused";
    case K::Denied:
      return "Denied";
    case K::TimedOut:
      return "TimedOut";
    case K::RateLimited:
      return "RateLimited";
    case K::Unauthorized:
      return "Unauthorized";
    case K::Protocol:
      return "Protocol";
    case K::UnexpectedEof:
      return "UnexpectedEof";
    case K::ChallengeMismatch:
      return "ChallengeMismatch";
  }
  // Fallback for a Kind value outside the enumerators.
  return "Unknown";
}

}  // namespace karvel::protocol
