#pragma once
// ClientError: the one error type of the daemon protocol library, with fixed display texts.

#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace karvel::protocol {

class ClientError {
 public:
  // The variants in declared order.
  enum class Kind {
    Io,
    Serialize,
    Deserialize,
    ConnectionRefused,
    Denied,
    TimedOut,
    RateLimited,
    Unauthorized,
    Protocol,
    UnexpectedEof,
    ChallengeMismatch,
  };

  // An operating-system I/O failure; text is the I/O error's own text.
  static ClientError io(std::string text, std::error_code code = {});
  // An I/O failure from an error code; its text is code.message().
  static ClientError io(std::error_code code);
  // A MessagePack encoding failure.
  static ClientError serialize(std::string text);
  // A MessagePack decoding failure.
  static ClientError deserialize(std::string text);
  static ClientError connection_refused() { return ClientError(Kind::ConnectionRefused, {}); }
  static ClientError denied() { return ClientError(Kind::Denied, {}); }
  static ClientError timed_out() { return ClientError(Kind::TimedOut, {}); }
  static ClientError rate_limited() { return ClientError(Kind::RateLimited, {}); }
  static ClientError unauthorized(std::string text);
  // A protocol failure with its message text.
  static ClientError protocol(std::string text);
  static ClientError unexpected_eof() { return ClientError(Kind::UnexpectedEof, {}); }
  static ClientError challenge_mismatch() { return ClientError(Kind::ChallengeMismatch, {}); }

  Kind kind() const { return m_kind; }
  // The carried text (empty for the variants that carry none).
  const std::string& detail() const { return m_detail; }
  // For Io: the underlying error code when one is known (empty otherwise).
  std::error_code io_code() const { return m_io_code; }

  // The display text, e.g. "I/O error: early eof" or "request denied".
  std::string message() const;
  // The debug form: the variant name, plus the carried text quoted: Protocol("gone").
  std::string debug() const;

  bool operator==(const ClientError&) const = default;

 private:
  ClientError(Kind kind, std::string detail) : m_kind(kind), m_detail(std::move(detail)) {}

  Kind m_kind;
  std::string m_detail;
  std::error_code m_io_code;
};

// The variant name of a kind ("ConnectionRefused").
std::string_view variant_name(ClientError::Kind kind);

template <class T>
using ClientResult = std::expected<T, ClientError>;

}  // namespace karvel::protocol
